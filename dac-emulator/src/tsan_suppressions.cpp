// The emulator's lock-free queues hand an emptied block from the consumer back to the producer
// through a relaxed load followed by an acquire fence. ThreadSanitizer does not model fences, so
// once a stream has pushed enough points for blocks to be reused it reports the reuse as a race.
// Only frames inside the queue itself are excused; a race in what the queue carries still shows.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:moodycamel::ConcurrentQueue\n";
}
