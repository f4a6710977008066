// The emulator's lock-free queues hand an emptied block from the consumer back to the producer
// through a relaxed load followed by an acquire fence. ThreadSanitizer does not model fences, so
// once a stream has pushed enough points for blocks to be reused it reports the reuse as a race.
// A report is excused when one of its two accesses was made inside the queue's own code: that is
// where a slot is moved into or out of, so the element objects themselves (a chunk's pointer and
// sizes) go unchecked there. What the elements point to is read and written by our own code, out
// of the queue's frames, and races on it are still reported.
// The HTTP library of the headless program's control server is built without ThreadSanitizer,
// which therefore cannot see the guard of a static its first request initialises (the methods a
// request line may name) and that requests on other threads read later: while a viewer of the live
// view holds that first request's thread, nothing the sanitizer sees orders the two.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:moodycamel::ConcurrentQueue\n"
           "race:libcpp-httplib.so\n";
}
