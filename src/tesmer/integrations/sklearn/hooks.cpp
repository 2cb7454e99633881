// tesmer.integrations.sklearn.hooks: persistence hooks for the estimators.
//
// A factory captures a state directory and three file names and returns a hook that
// writes (or reads back) an estimator's fitted state as three pickle files there. The
// hooks reach `open` and `pickle` through the module's namespace at every call, and the
// save hook imports `os` when it runs, as a function-local import does.
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "native.hpp"

namespace {

using namespace native;

// The hooks' free variables, in the order of their closure cells (sorted by name, as
// the interpreter lays out the cells of a nested function).
namespace cells {
enum : std::size_t { model_parameters_pkl_name, path, scaler_pkl_name, weighted_layer_pkl_name };
}

// How a save commits, as a database commits a transaction:
//  1. Under an exclusive lock on the state directory, it first finishes a save that
//     a journal there shows was committed but not completed, and removes the
//     temporary files that saves killed before their commit left behind.
//  2. Each object is pickled into a new temporary file beside its target, flushed
//     and synced. A failure up to here removes them and leaves the previous save
//     as it was.
//  3. The commit: a journal listing the three temporaries is written, synced and
//     renamed into place. From then on the new save stands, wherever the renames
//     get to, and the temporaries it lists are never removed.
//  4. The temporaries are renamed over their targets, and the journal goes.
// A load takes a shared lock and reads a file from the temporary that a journal
// lists while that temporary is still there, so it returns one whole save: the
// last committed one. The temporary names are random and created exclusively, and
// a rename replaces a link at a target name instead of writing through it.

// The file whose presence commits a save; it lives in the state directory.
Handle journal_name() { return ".save-journal"_n; }

// A temporary file name beside `target`, ".<target's name>.<16 hex digits>.tmp", and
// its path (a string rather than a Path: pathlib interns every name that it parses).
std::pair<Object, Object> temporary_beside(Handle os, Handle target) {
    Object directory = target.attr("parent"_n);
    Object target_name = target.attr("name"_n);
    Object token = os.method("urandom"_n)({8}).method("hex"_n)();
    Object name = Object::steal(PyUnicode_FromFormat(".%S.%S.tmp", target_name.ptr(), token.ptr()));
    return {name, os.attr("path"_n).method("join"_n)({directory, name})};
}

// Whether the directory entry `entry` is a name that temporary_beside makes with
// `prefix` (".<target's name>.").
bool is_temporary_name(Handle entry, Handle prefix) {
    if (!PyUnicode_Check(entry.ptr())) return false;
    Py_ssize_t length = PyUnicode_GetLength(entry.ptr());
    Py_ssize_t token_start = PyUnicode_GetLength(prefix.ptr());
    if (length != token_start + 16 + 4) return false;
    if (PyUnicode_Tailmatch(entry.ptr(), prefix.ptr(), 0, token_start, -1) != 1 ||
        PyUnicode_Tailmatch(entry.ptr(), ".tmp"_n.ptr(), token_start + 16, length, 1) != 1) {
        return false;
    }
    for (Py_ssize_t i = token_start; i < token_start + 16; ++i) {
        Py_UCS4 digit = PyUnicode_ReadChar(entry.ptr(), i);
        if (!(('0' <= digit && digit <= '9') || ('a' <= digit && digit <= 'f'))) return false;
    }
    return true;
}

// Takes an advisory lock (fcntl's `operation`, LOCK_EX or LOCK_SH) on the state
// directory and returns the descriptor that holds it until it is closed. Where the
// platform has no flock or `path` cannot be opened (missing, or no path at all),
// nothing is locked: the file operations then report what is wrong, as they would
// without a lock.
Object lock_directory(Frame frame, Handle os, Handle path, Handle operation) {
    Object fcntl;
    suppress(PyExc_ImportError, [&] { fcntl = frame.import("fcntl"_n); });
    if (!fcntl) return {};
    Object descriptor;
    try {
        descriptor = os.method("open"_n)({path, os.attr("O_RDONLY"_n)});
    } catch (PythonError& error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_TypeError)) throw;
        return {};
    }
    std::optional<PythonError> error;
    try {
        fcntl.method("flock"_n)({descriptor, fcntl.attr(operation)});
    } catch (PythonError& raised) {
        error.emplace(std::move(raised));
    }
    if (error) run_finally(error, [&] { os.method("close"_n)({descriptor}); });
    return descriptor;
}

// try: body() / finally: the lock, if one was taken, is released.
template <class Body>
void holding(Handle os, const Object& lock, Body&& body) {
    try_finally(body, [&] {
        if (lock) os.method("close"_n)({lock});
    });
}

// Makes the entries of `directory` durable. A directory that cannot be opened or
// synced (as on Windows) is passed over.
void sync_directory(Handle os, Handle directory) {
    suppress(PyExc_OSError, [&] {
        Object descriptor = os.method("open"_n)({directory, os.attr("O_RDONLY"_n)});
        try_finally([&] { os.method("fsync"_n)({descriptor}); }, [&] { os.method("close"_n)({descriptor}); });
    });
}

// Writes `contents` through `write(state, f)` into a new temporary file beside
// `target`, flushed and synced, and returns the temporary's name and path; the path
// is noted in `written` as soon as the file exists.
template <class Write>
std::pair<Object, Object> write_temporary(Frame frame, Handle os, Handle target, std::vector<Object>& written,
                                          Write&& write) {
    auto [name, temporary] = temporary_beside(os, target);
    Object stream = frame.global("open"_n)({temporary, "xb"_n});
    written.push_back(temporary);
    with(stream, [&](Handle f) {
        write(f);
        f.method("flush"_n)();
        os.method("fsync"_n)({f.method("fileno"_n)()});
    });
    return {name, temporary};
}

// The files of the committed save that the journal at `journal` lists, as (target,
// temporary) pairs of paths, or nothing where there is no journal. The journal holds
// [file name, temporary name] entries: the file's name under `path`, and the name of
// its temporary beside it.
Object read_journal(Frame frame, Handle os, Handle path, Handle journal) {
    Object stream;
    try {
        stream = frame.global("open"_n)({journal, "rb"_n});
    } catch (PythonError& error) {
        if (error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_NotADirectoryError)) return {};
        throw;
    }
    Object entries;
    with(stream, [&](Handle f) { entries = frame.import("json"_n).method("loads"_n)({f.method("read"_n)()}); });
    if (!entries) return {};
    Object files = list({});
    for (const Object& entry : iterate(entries)) {
        auto [file_name, temporary_name] = unpack<2>(entry);
        Object target = path / file_name;
        Object temporary = os.attr("path"_n).method("join"_n)({target.attr("parent"_n), temporary_name});
        if (PyList_Append(files.ptr(), tuple({target, temporary}).ptr()) < 0) raise_current();
    }
    return files;
}

// Completes the committed save that the journal in `path` lists: its temporaries
// still there are renamed over their targets, the renames are synced, and the
// journal goes. An OSError on the way becomes one that names the state directory,
// caused by the original.
void finish_interrupted_save(Frame frame, Handle os, Handle path, Handle journal) {
    Object files = read_journal(frame, os, path, journal);
    if (!files) return;
    try {
        Object directories = dict({});
        for (const Object& file : iterate(files)) {
            auto [target, temporary] = unpack<2>(file);
            directories.set_item(target.attr("parent"_n), Py_None);
            // A temporary that is gone was renamed before the save stopped.
            suppress(PyExc_FileNotFoundError, [&] { os.method("replace"_n)({temporary, target}); });
        }
        for (const Object& directory : iterate(directories)) sync_directory(os, directory);
        os.method("remove"_n)({journal});
    } catch (PythonError& error) {
        if (!error.matches(PyExc_OSError)) throw;
        Handle cause = error.exception();
        Object reason = getattr(cause, "strerror"_n, Py_None);
        Object message = Object::steal(PyUnicode_FromFormat(
            "cannot finish the interrupted save in this directory (%S)", reason.is_none() ? cause.ptr() : reason.ptr()));
        Object raised = frame.global("OSError"_n)(
            {getattr(cause, "errno"_n, Py_None), message, os.method("fspath"_n)({path})});
        raise_from(raised.ptr(), error);
    }
}

// Removes the temporary files of `targets` that no journal lists any more: what
// saves killed before their commit left in the targets' directories.
void remove_abandoned_temporaries(Handle os, std::initializer_list<Handle> targets) {
    Object prefixes = dict({});  // directory -> the temporary-name prefixes of its targets
    for (Handle target : targets) {
        Object directory = target.attr("parent"_n);
        Object prefix = Object::steal(PyUnicode_FromFormat(".%S.", target.attr("name"_n).ptr()));
        Object fresh = list({});
        Handle listed = PyDict_SetDefault(prefixes.ptr(), directory.ptr(), fresh.ptr());
        if (!listed) raise_current();
        if (PyList_Append(listed.ptr(), prefix.ptr()) < 0) raise_current();
    }
    for (const Object& directory : iterate(prefixes)) {
        Object entries;
        suppress(PyExc_FileNotFoundError, [&] { entries = os.method("listdir"_n)({directory}); });
        if (!entries) continue;
        Object directory_prefixes = prefixes[directory];
        for (const Object& entry : iterate(entries)) {
            for (const Object& prefix : iterate(directory_prefixes)) {
                if (!is_temporary_name(entry, prefix)) continue;
                os.method("remove"_n)({os.attr("path"_n).method("join"_n)({directory, entry})});
                break;
            }
        }
    }
}

Object save_states_pkl(Frame frame, Object scaler, Object weighted_layer_state_dict, Object model_parameters) {
    Object os = frame.import("os"_n);
    Object path = frame.free(cells::path);
    path.method("mkdir"_n)({"parents"_kw = true, "exist_ok"_kw = true});
    Object lock = lock_directory(frame, os, path, "LOCK_EX"_n);
    holding(os, lock, [&] {
        Object journal = path / journal_name();
        finish_interrupted_save(frame, os, path, journal);
        std::array<Object, 3> names = {frame.free(cells::scaler_pkl_name), frame.free(cells::weighted_layer_pkl_name),
                                       frame.free(cells::model_parameters_pkl_name)};
        std::array<Object, 3> targets = {path / names[0], path / names[1], path / names[2]};
        std::array<Handle, 3> states = {scaler, weighted_layer_state_dict, model_parameters};
        remove_abandoned_temporaries(os, {targets[0], targets[1], targets[2], journal});
        Object directories = dict({});  // the targets' directories, each once
        for (const Object& target : targets) directories.set_item(target.attr("parent"_n), Py_None);

        std::vector<Object> written;  // every temporary file made, in order
        Object entries = list({});    // the journal: [file name, temporary name] of each file
        bool committed = false;
        try_finally(
            [&] {
                for (std::size_t i = 0; i < targets.size(); ++i) {
                    auto [name, temporary] = write_temporary(frame, os, targets[i], written, [&](Handle f) {
                        frame.global("pickle"_n).method("dump"_n)({states[i], f});
                    });
                    if (PyList_Append(entries.ptr(), list({os.method("fspath"_n)({names[i]}), name}).ptr()) < 0) {
                        raise_current();
                    }
                }
                for (const Object& directory : iterate(directories)) sync_directory(os, directory);
                Object record = frame.import("json"_n).method("dumps"_n)({entries}).method("encode"_n)();
                auto [name, temporary] = write_temporary(frame, os, journal, written, [&](Handle f) {
                    f.method("write"_n)({record});
                });
                os.method("replace"_n)({temporary, journal});
                committed = true;
            },
            [&] {
                if (committed) return;
                for (const Object& temporary : written) {
                    suppress(PyExc_OSError, [&] { os.method("remove"_n)({temporary}); });
                }
            });
        sync_directory(os, path);
        for (std::size_t i = 0; i < targets.size(); ++i) os.method("replace"_n)({written[i], targets[i]});
        for (const Object& directory : iterate(directories)) sync_directory(os, directory);
        os.method("remove"_n)({journal});
    });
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

// Opens the file that holds `target` in the last committed save: the temporary that
// the journal lists for it while that is still there, else the target itself.
// Returns what was opened, and the stream.
std::pair<Object, Object> open_saved(Frame frame, Handle moved, Handle target) {
    if (PyObject* listed = PyDict_GetItemWithError(moved.ptr(), target.ptr())) {
        Object temporary = Object::borrow(listed);
        try {
            return {temporary, frame.global("open"_n)({temporary, "rb"_n})};
        } catch (PythonError& error) {
            if (!error.matches(PyExc_FileNotFoundError)) throw;
        }
    } else if (PyErr_Occurred()) {
        raise_current();
    }
    return {Object::borrow(target), frame.global("open"_n)({target, "rb"_n})};
}

// Reads the object that `target` holds in the last committed save into `value`. An
// error while unpickling it gets a note that names the file it was read from.
void load_saved(Frame frame, Handle os, Handle moved, Handle target, Object& value) {
    auto [file, stream] = open_saved(frame, moved, target);
    with(stream, [&](Handle f) {
        try {
            value = frame.global("pickle"_n).method("load"_n)({f});
        } catch (PythonError& error) {
            Object shown = os.method("fspath"_n)({file});
            Object note = Object::steal(PyUnicode_FromFormat("while loading %R", shown.ptr()));
            Handle(error.exception()).method("add_note"_n)({note});
            throw;
        }
    });
}

Object load_states_pkl(Frame frame) {
    Object os = frame.import("os"_n);
    Object path = frame.free(cells::path);
    Object lock = lock_directory(frame, os, path, "LOCK_SH"_n);
    Object scaler;
    Object weighted_layer_state_dict;
    Object model_parameters;
    holding(os, lock, [&] {
        // Where a committed save was not completed: target -> its temporary file.
        Object moved = dict({});
        if (Object files = read_journal(frame, os, path, path / journal_name())) {
            for (const Object& file : iterate(files)) {
                auto [target, temporary] = unpack<2>(file);
                moved.set_item(target, temporary);
            }
        }
        load_saved(frame, os, moved, path / frame.free(cells::scaler_pkl_name), scaler);
        load_saved(frame, os, moved, path / frame.free(cells::weighted_layer_pkl_name), weighted_layer_state_dict);
        load_saved(frame, os, moved, path / frame.free(cells::model_parameters_pkl_name), model_parameters);
    });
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
