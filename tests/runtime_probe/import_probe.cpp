// A module whose loading is imports only, and a function that imports, so that the
// tests can hold them against the same statements in a Python module:
//     import os
//     from import_probe_source import value
//     def load_os():
//         import os
//         return os
#include "native.hpp"

namespace {

using namespace native;

Object load_os(Frame f) { return f.import("os"_n); }

void load(Module& m) {
    m.bind("os"_n, m.import("os"));
    m.from_import("import_probe_source", {"value"});
    m.def<load_os>("load_os", parameters());
}

}  // namespace

NATIVE_MODULE(import_probe, load)
