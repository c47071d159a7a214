// For the targets that run in the platform's sandbox. Its threads (main queue, host, the services' and
// providers' queues) live until the process exits; the C library's record of their thread-local
// destructors is what is still held then, which the leak check at a run's end would report as a leak
// of the code under test.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__cxa_thread_atexit_impl\n";
}
