#pragma once
// Queue threads that end while the process may be exiting. A queue thread ends some time after its
// queue's last handle goes (it first runs what is still queued), so it can still be running when the
// process exits. The crypto library frees a thread's state (error queue, random generators) when the
// thread ends, but only until the library's own exit clean-up has run: a thread that ends after it
// leaks that state, and code still running on it uses a library already torn down. So each ending
// thread releases its crypto-library state itself as its last step, and the library's exit clean-up
// first waits (for a bounded time) until every ending thread has done so.
//
// Threads whose queue is still held when the process exits are not waited for: they never end before
// the process does.

namespace platform::dispatch::detail {

// Counts the calling owner's thread as ending from now on; called before the thread can see that it
// may end. The first call registers the wait with the crypto library's exit clean-up.
void threadEnding();

// Called on an ending thread as its last step: frees its crypto-library state, then stops counting it.
void threadEnded();

}  // namespace platform::dispatch::detail
