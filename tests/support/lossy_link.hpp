#pragma once
// A datagram link in memory that loses, duplicates and reorders packets by a seeded generator, so that
// a test of the reliable control channel sees the same faults on every run. A packet chosen for
// reordering is held back and arrives after the packets of the next carry.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

class LossyLink {
public:
    // Chances in percent per packet.
    struct Odds {
        unsigned int loss = 0;
        unsigned int duplicate = 0;
        unsigned int reorder = 0;
    };

    LossyLink(std::uint32_t seed, Odds odds) : rng_(seed), odds_(odds) {}

    // What arrives at the far end of the packets `sent`, in arrival order.
    std::vector<std::string> carry(std::vector<std::string> sent)
    {
        std::vector<std::string> out;
        std::vector<std::string> held;
        for (std::string& p : sent) {
            if (roll(odds_.loss)) {
                ++lost;
                continue;
            }
            if (roll(odds_.duplicate)) {
                ++duplicated;
                out.push_back(p);
            }
            if (roll(odds_.reorder)) {
                ++reordered;
                held.push_back(std::move(p));
            } else {
                out.push_back(std::move(p));
            }
        }
        for (std::string& p : held_)
            out.push_back(std::move(p));
        held_ = std::move(held);
        return out;
    }

    unsigned int lost = 0;
    unsigned int duplicated = 0;
    unsigned int reordered = 0;

private:
    bool roll(unsigned int percent) { return std::uniform_int_distribution<unsigned int>(0, 99)(rng_) < percent; }

    std::mt19937 rng_;
    Odds odds_;
    std::vector<std::string> held_;
};

}  // namespace corvane::test
