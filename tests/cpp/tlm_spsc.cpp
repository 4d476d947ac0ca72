// One producer thread emitting numbered records into a telemetry context, one consumer
// thread reading them: every record arrives in order, or is counted as dropped.
// Usage: tlm_spsc <records> <capacity>; prints "ok <received> <dropped>" or a failure.
#include "kn_tlm/kn_tlm_core.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// With no arguments the test sends 1,000,000 records through a 1024-record context; a non-numeric
// argument parses as 0.
int main(int argc, char **argv)
{
    const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const uint64_t cap = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    kn_tlm *t = kn_tlm_create(cap);
    if (!t) return 2;
    // Every seventh sequence record is followed by one "other" record, so the reader sees two ids
    // interleaved and must keep them apart.
    const int32_t id = kn_tlm_probe(t, "seq", 1);
    const int32_t other = kn_tlm_probe(t, "other", 1);
    std::atomic<bool> done{false}, started{false};

    std::thread producer([&] {
        while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
        for (uint64_t i = 1; i <= n; ++i) {
            t->stamp = i;  // the owner's stamp, written from the producer's thread
            // The value is the low 24 bits of i, which a float holds exactly, so the consumer can
            // compare it with the stamp without tolerance.
            kn_tlm_emit(t, (uint32_t)id, (double)(i & 0xFFFFFF));
            if (i % 7 == 0) kn_tlm_emit(t, (uint32_t)other, -1.0);
        }
        done.store(true, std::memory_order_release);
    });

    uint64_t received = 0, others = 0, last = 0, gaps = 0;
    bool bad = false;
    std::vector<kn_tlm_rec_t> buf(4096);
    started.store(true, std::memory_order_release);
    for (;;) {
        // The flag is read before the read, so a finished pass that then finds nothing and no
        // available records cannot miss a late emit.
        const bool finished = done.load(std::memory_order_acquire);
        const uint64_t got = kn_tlm_read(t, 0, buf.data(), buf.size());
        for (uint64_t k = 0; k < got; ++k) {
            const kn_tlm_rec_t &r = buf[k];
            if (r.zero != 0) bad = true;
            if (r.id == (uint16_t)other) {
                if (r.value != -1.0f || r.stamp % 7 != 0) bad = true;
                ++others;
                continue;
            }
            // Stamps must rise strictly; the stamp doubles as the sequence number, and the value
            // must echo its low 24 bits.
            if (r.id != (uint16_t)id || r.stamp <= last || r.value != (float)(r.stamp & 0xFFFFFF)) bad = true;
            // Skipped sequence numbers are drops: last 5 then stamp 9 adds 3.
            gaps += r.stamp - last - 1;
            last = r.stamp;
            ++received;
        }
        if (finished && got == 0 && kn_tlm_avail(t) == 0) break;
    }
    producer.join();
    // Every seventh record adds an extra emit: n = 1,000,000 gives 1,142,857 attempts.
    const uint64_t attempts = n + n / 7;
    const uint64_t dropped = kn_tlm_dropped(t);
    const uint64_t emitted = kn_tlm_emitted(t, id) + kn_tlm_emitted(t, other);
    // Drops after the last received record count as gaps too.
    gaps += n - last;
    // Every attempt is either received or dropped, the per-probe emit counts match what arrived,
    // and the drops equal the sequence gaps plus the missing "other" records.
    if (bad || received + others + dropped != attempts || emitted != received + others ||
        gaps + (n / 7 - others) != dropped) {
        std::printf("fail received=%llu others=%llu dropped=%llu emitted=%llu gaps=%llu bad=%d\n",
                    (unsigned long long)received, (unsigned long long)others, (unsigned long long)dropped,
                    (unsigned long long)emitted, (unsigned long long)gaps, (int)bad);
        return 1;
    }
    std::printf("ok %llu %llu\n", (unsigned long long)(received + others), (unsigned long long)dropped);
    kn_tlm_destroy(t);
    return 0;
}
