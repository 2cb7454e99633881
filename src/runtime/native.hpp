// The native runtime shared by every extension module of the package: the one header
// that a module source includes.
//
// A module writes its loading steps and its functions in terms of owned and borrowed
// references and C++ exceptions that carry Python exceptions; the runtime turns
// those back into a set Python error wherever the interpreter calls in, and supplies
// a function type and a generator type that look like Python's own to inspect,
// help(), pickle and pytest.
//
// What a module author uses:
//   native/error.hpp       Python exceptions as C++ exceptions, assertions
//   native/object.hpp      Object and Handle, values, interned names, operators
//   native/call.hpp        calls with keywords, method calls, iteration, unpacking
//   native/function.hpp    bodies, Frame, and the def of a function
//   native/generator.hpp   generator bodies (C++ coroutines)
//   native/statements.hpp  with, try/finally, class
//   native/module.hpp      module loading and NATIVE_MODULE
// The machinery behind them, facing the interpreter, is in native/detail/: argument
// binding, the function and generator types, traceback entries, and the shim for the
// interpreter's private calls.
//
// Everything here is header-only and compiled into each module with hidden
// visibility: every module has its own copy of the types and shares nothing native
// with the others.
#pragma once

#include "native/call.hpp"
#include "native/error.hpp"
#include "native/function.hpp"
#include "native/generator.hpp"
#include "native/module.hpp"
#include "native/object.hpp"
#include "native/statements.hpp"
