// tesmer.integrations.sklearn.hooks: persistence hooks for the estimators.
//
// A factory captures a state directory and three file names and returns a hook that
// writes (or reads back) an estimator's fitted state as three pickle files there. The
// hooks reach `open` and `pickle` through the module's namespace at every call, and the
// save hook imports `os` when it runs, as a function-local import does.
#include <vector>

#include "native.hpp"

namespace {

using namespace native;

// The hooks' free variables, in the order of their closure cells (sorted by name, as
// the interpreter lays out the cells of a nested function).
namespace cells {
enum : std::size_t { model_parameters_pkl_name, path, scaler_pkl_name, weighted_layer_pkl_name };
}

// A save never rewrites a file in place. Each object is pickled into a new temporary
// file beside its target, flushed and synced, and only once all three are written are
// they renamed over their targets: a failure before that leaves the previous save as
// it was and removes the temporary files. The temporary names are random and created
// exclusively, and a rename replaces a link at a target name instead of writing
// through it.
Object save_states_pkl(Frame frame, Object scaler, Object weighted_layer_state_dict, Object model_parameters) {
    Object os = frame.import("os"_n);
    frame.free(cells::path).method("mkdir"_n)({"parents"_kw = true, "exist_ok"_kw = true});
    struct Written {
        Object temporary;
        Object target;
    };
    std::vector<Written> written;   // in the order of the files
    std::size_t placed = 0;         // how many of them are renamed over their targets
    Object directories = dict({});  // the targets' directories, each once
    auto write = [&](Handle state, std::size_t name_cell) {
        Object target = frame.free(cells::path) / frame.free(name_cell);
        Object directory = target.attr("parent"_n);
        Object target_name = target.attr("name"_n);
        Object token = os.method("urandom"_n)({8}).method("hex"_n)();
        Object name = Object::steal(PyUnicode_FromFormat(".%S.%S.tmp", target_name.ptr(), token.ptr()));
        // A string rather than a Path: pathlib interns every name that it parses.
        Object temporary = os.attr("path"_n).method("join"_n)({directory, name});
        Object stream = frame.global("open"_n)({temporary, "xb"_n});
        written.push_back({temporary, target});
        directories.set_item(directory, Py_None);
        with(stream, [&](Handle f) {
            frame.global("pickle"_n).method("dump"_n)({state, f});
            f.method("flush"_n)();
            os.method("fsync"_n)({f.method("fileno"_n)()});
        });
    };
    try_finally(
        [&] {
            write(scaler, cells::scaler_pkl_name);
            write(weighted_layer_state_dict, cells::weighted_layer_pkl_name);
            write(model_parameters, cells::model_parameters_pkl_name);
            for (; placed < written.size(); ++placed) {
                os.method("replace"_n)({written[placed].temporary, written[placed].target});
            }
        },
        [&] {
            for (std::size_t i = placed; i < written.size(); ++i) {
                suppress(PyExc_OSError, [&] { os.method("remove"_n)({written[i].temporary}); });
            }
        });
    // Syncing the directories makes the renames durable. The save is complete by now,
    // so a directory that cannot be opened or synced (as on Windows) is passed over.
    for (const Object& directory : iterate(directories)) {
        suppress(PyExc_OSError, [&] {
            Object descriptor = os.method("open"_n)({directory, os.attr("O_RDONLY"_n)});
            try_finally([&] { os.method("fsync"_n)({descriptor}); }, [&] { os.method("close"_n)({descriptor}); });
        });
    }
    return none();
}

// A local read as the interpreter reads it: an `__exit__` that swallows the error of a
// with-block leaves the local that the block was to bind unbound.
Handle bound(const Object& local, const char* name) {
    if (!local) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", name);
        raise_current();
    }
    return local;
}

Object load_states_pkl(Frame frame) {
    Object scaler;
    Object weighted_layer_state_dict;
    Object model_parameters;
    with(frame.global("open"_n)({frame.free(cells::path) / frame.free(cells::scaler_pkl_name), "rb"_n}),
         [&](Handle f) { scaler = frame.global("pickle"_n).method("load"_n)({f}); });
    with(frame.global("open"_n)({frame.free(cells::path) / frame.free(cells::weighted_layer_pkl_name), "rb"_n}),
         [&](Handle f) { weighted_layer_state_dict = frame.global("pickle"_n).method("load"_n)({f}); });
    with(frame.global("open"_n)({frame.free(cells::path) / frame.free(cells::model_parameters_pkl_name), "rb"_n}),
         [&](Handle f) { model_parameters = frame.global("pickle"_n).method("load"_n)({f}); });
    return tuple({bound(scaler, "scaler"), bound(weighted_layer_state_dict, "weighted_layer_state_dict"),
                  bound(model_parameters, "model_parameters")});
}

// The cells of a hook made by a factory call, in the order of `cells`.
Closure<4> closure_of(Handle path, Handle scaler_pkl_name, Handle weighted_layer_pkl_name,
                      Handle model_parameters_pkl_name) {
    return closure({{"model_parameters_pkl_name", cell(model_parameters_pkl_name)},
                    {"path", cell(path)},
                    {"scaler_pkl_name", cell(scaler_pkl_name)},
                    {"weighted_layer_pkl_name", cell(weighted_layer_pkl_name)}});
}

Object save_states_pickle(Frame frame, Object path, Object scaler_pkl_name, Object weighted_layer_pkl_name,
                          Object model_parameters_pkl_name) {
    return frame.def<save_states_pkl>(
        "save_states_pkl", keyword_only("scaler", "weighted_layer_state_dict", "model_parameters"),
        {.annotations = annotations({{"scaler", frame.global("StandardScaler"_n)},
                                     {"weighted_layer_state_dict", frame.global("dict"_n)},
                                     {"model_parameters", frame.global("dict"_n)},
                                     {"return", Py_None}})},
        closure_of(path, scaler_pkl_name, weighted_layer_pkl_name, model_parameters_pkl_name));
}

Object load_states_pickle(Frame frame, Object path, Object scaler_pkl_name, Object weighted_layer_pkl_name,
                          Object model_parameters_pkl_name) {
    return frame.def<load_states_pkl>(
        "load_states_pkl", parameters(),
        {.annotations = annotations({{"return", frame.global("tuple"_n)[tuple({frame.global("StandardScaler"_n),
                                                                              frame.global("dict"_n),
                                                                              frame.global("dict"_n)})]}})},
        closure_of(path, scaler_pkl_name, weighted_layer_pkl_name, model_parameters_pkl_name));
}

void load(Module& m) {
    m.bind("pickle"_n, m.import("pickle"));
    m.from_import("pathlib", {"Path"});
    m.from_import("tesmer.integrations.sklearn.orvexsklearn", {"LoadStatesFn", "SaveModelFn"});
    m.from_import("sklearn.discriminant_analysis", {"StandardScaler"});
    m.bind("DEFAULT_SCALER_PKL_NAME"_n, str("scaler.pkl"));
    m.bind("DEFAULT_WEIGHTED_LAYER_PKL_NAME"_n, str("weighted_layer.pkl"));
    m.bind("DEFAULT_MODEL_PARAMETERS_PKL_NAME"_n, str("model_parameters.pkl"));

    // Both factories take `path`, then the three file names by keyword, defaulting to
    // the constants' values now.
    auto factory_parameters =
        parameters("path").keyword_only("scaler_pkl_name", "weighted_layer_pkl_name", "model_parameters_pkl_name");
    auto factory_definition = [&](Handle return_annotation_name) {
        return Definition{
            .kwdefaults = dict({{"scaler_pkl_name"_n, m.global("DEFAULT_SCALER_PKL_NAME"_n)},
                                {"weighted_layer_pkl_name"_n, m.global("DEFAULT_WEIGHTED_LAYER_PKL_NAME"_n)},
                                {"model_parameters_pkl_name"_n, m.global("DEFAULT_MODEL_PARAMETERS_PKL_NAME"_n)}}),
            .annotations = annotations({{"path", m.global("Path"_n)},
                                        {"scaler_pkl_name", m.global("str"_n)},
                                        {"weighted_layer_pkl_name", m.global("str"_n)},
                                        {"model_parameters_pkl_name", m.global("str"_n)},
                                        {"return", m.global(return_annotation_name)}}),
        };
    };
    m.def<save_states_pickle>("save_states_pickle", factory_parameters, factory_definition("SaveModelFn"_n));
    m.def<load_states_pickle>("load_states_pickle", factory_parameters, factory_definition("LoadStatesFn"_n));
}

}  // namespace

NATIVE_MODULE(hooks, load)
