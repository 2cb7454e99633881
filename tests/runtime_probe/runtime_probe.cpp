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
Object make_adder(Frame f, Object x) { return f.def<add>("add", parameters("y"), {}, closure({{"x", cell(x)}})); }

// def guarded(log): log.append("start"); try: received = yield 1; log.append(received)
//                   finally: log.append("cleanup")
Generator guarded(Frame, Handle log) {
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

// def make_global_caller(): def call(): return target(); return call
// The nested function takes its builtins from the module as it is at that moment.
Object call_target(Frame f) { return f.global("target"_n)(); }
Object make_global_caller(Frame f) { return f.def<call_target>("call", parameters()); }

// What the collector does to an object of a cycle: its type's clear slot.
Object clear(Frame, Object target) {
    if (inquiry clear_slot = Py_TYPE(target.ptr())->tp_clear) clear_slot(target.ptr());
    return none();
}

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
    m.def<echo2>("positional", parameters("a", "b"));
    m.def<echo3>("defaults", parameters("a", "b", "c"), {.defaults = tuple({integer(1), integer(2)})});
    m.def<echo4>("keyword_only", parameters("a", "b").keyword_only("k", "m"),
                 {.defaults = tuple({integer(1)}), .kwdefaults = dict({{"m"_n, integer(5)}})});
    m.def<nothing>("nothing", parameters());
    m.def<echo2>("annotated", parameters("a", "b"),
                 {.annotations = annotations({{"a", m.global("int"_n)}, {"return", "text"_n}})});
    m.def<make_adder>("make_adder", parameters("x"));
    m.def<guarded>("guarded", parameters("log"));
    m.def<call_global>("call_global", parameters("name"));
    m.def<make_global_caller>("make_global_caller", parameters());
    m.def<clear>("clear", parameters("target"));
    m.def<with_block>("with_block", parameters("manager", "action"));
    m.def<always>("always", parameters("condition"));
    m.def<has>("has", parameters("object", "name"));

    m.bind("Base"_n, m.create_class("Base"_n, tuple({m.global("object"_n)}), [&](ClassBody& body) {
        body.def<base_init>("__init__", parameters("self", "value"));
    }));
    m.bind("Child"_n, m.create_class("Child"_n, tuple({m.global("Base"_n)}), [&](ClassBody& body) {
        body.def<child_init>("__init__", parameters("self", "value"), {}, closure({{"__class__", body.class_cell()}}));
    }));
}

}  // namespace

NATIVE_MODULE(runtime_probe, load)
