// A module that exercises the native runtime on its own: each function shows one
// feature (a signature shape, a closure, a generator, a class, a with-block) so that
// the tests can hold it against the same thing written in Python.
#include "native.hpp"

namespace {

using namespace native;

Object echo2(Frame, Object a, Object b) { return tuple({a, b}); }
Object echo3(Frame, Object a, Object b, Object c) { return tuple({a, b, c}); }
Object echo4(Frame, Object a, Object b, Object c, Object d) { return tuple({a, b, c, d}); }
Object nothing(Frame) { return none(); }

// def make_adder(x): def add(y): return x + y; return add
Object add(Frame f, Object y) { return f.free(0) + y; }
Object make_adder(Frame f, Object x) {
    return make_function<add>(f.globals(), {
                                  .name = "add",
                                  .qualname = "make_adder.<locals>.add",
                                  .parameters = {"y"},
                                  .free_variables = {"x"},
                                  .closure = tuple({cell(x)}),
                              });
}

// def guarded(log): log.append("start"); try: received = yield 1; log.append(received)
//                   finally: log.append("cleanup")
Generator guarded(Frame, Object log) {
    log.method("append"_n)({"start"_n});
    std::optional<PythonError> error;
    try {
        Object received = co_yield integer(1);
        log.method("append"_n)({received});
    } catch (PythonError& raised) {
        error.emplace(std::move(raised));
    }
    run_finally(error, [&] { log.method("append"_n)({"cleanup"_n}); });
}

// def call_global(name): return <the module global `name`>()
Object call_global(Frame f, Object) { return f.global("target"_n)(); }

// def with_block(manager, action): with manager as value: return action(value)
Object with_block(Frame, Object manager, Object action) {
    Object result = none();
    with(manager, [&](Handle value) { result = action({value}); });
    return result;
}

Object always(Frame, Object condition) {
    check(condition.truthy());
    return none();
}

Object has(Frame, Object object, Object name) { return boolean(hasattr(object, name)); }

// class Base: def __init__(self, value): self.value = value
// class Child(Base): def __init__(self, value): super().__init__(value * 2)
Object base_init(Frame, Object self, Object value) {
    self.set_attr("value"_n, value);
    return none();
}
Object child_init(Frame f, Object self, Object value) {
    f.global("super"_n)({f.free(0), self}).method("__init__"_n)({value * 2});
    return none();
}

void load(Module& m) {
    m.bind("positional"_n, m.function<echo2>({.name = "positional", .parameters = {"a", "b"}}));
    m.bind("defaults"_n, m.function<echo3>({
                             .name = "defaults",
                             .parameters = {"a", "b", "c"},
                             .defaults = tuple({integer(1), integer(2)}),
                         }));
    m.bind("keyword_only"_n, m.function<echo4>({
                                 .name = "keyword_only",
                                 .parameters = {"a", "b"},
                                 .keyword_only = {"k", "m"},
                                 .defaults = tuple({integer(1)}),
                                 .kwdefaults = dict({{"m"_n, integer(5)}}),
                             }));
    m.bind("nothing"_n, m.function<nothing>({.name = "nothing"}));
    m.bind("annotated"_n, m.function<echo2>({
                              .name = "annotated",
                              .parameters = {"a", "b"},
                              .annotations = annotations({{"a", m.global("int"_n)}, {"return", "text"_n}}),
                          }));
    m.bind("make_adder"_n, m.function<make_adder>({.name = "make_adder", .parameters = {"x"}}));
    m.bind("guarded"_n, m.function<guarded>({.name = "guarded", .parameters = {"log"}}));
    m.bind("call_global"_n, m.function<call_global>({.name = "call_global", .parameters = {"name"}}));
    m.bind("with_block"_n, m.function<with_block>({.name = "with_block", .parameters = {"manager", "action"}}));
    m.bind("always"_n, m.function<always>({.name = "always", .parameters = {"condition"}}));
    m.bind("has"_n, m.function<has>({.name = "has", .parameters = {"object", "name"}}));

    Object base = create_class("Base"_n, tuple({m.global("object"_n)}), [&](Handle ns) {
        ns.set_item("__module__"_n, m.global("__name__"_n));
        ns.set_item("__qualname__"_n, "Base"_n);
        ns.set_item("__init__"_n, m.function<base_init>({
                                      .name = "__init__",
                                      .qualname = "Base.__init__",
                                      .parameters = {"self", "value"},
                                  }));
    });
    m.bind("Base"_n, base);
    Object class_cell = cell();
    m.bind("Child"_n, create_class("Child"_n, tuple({m.global("Base"_n)}), [&](Handle ns) {
               ns.set_item("__module__"_n, m.global("__name__"_n));
               ns.set_item("__qualname__"_n, "Child"_n);
               ns.set_item("__init__"_n, m.function<child_init>({
                                             .name = "__init__",
                                             .qualname = "Child.__init__",
                                             .parameters = {"self", "value"},
                                             .free_variables = {"__class__"},
                                             .closure = tuple({class_cell}),
                                         }));
               ns.set_item("__classcell__"_n, class_cell);
           }));
}

}  // namespace

NATIVE_MODULE(runtime_probe, load)
