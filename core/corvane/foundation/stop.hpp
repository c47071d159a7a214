#pragma once
// The stop handle of a connect: a thread-safe trigger that code waiting on the core's behalf registers
// with, so that stopping the client ends its waits. Declared here for the records that carry a borrowed
// handle; the client facade defines it.

namespace corvane {

class Stop;

}  // namespace corvane
