// Log-linear latency histogram in the manner of HDR histograms: exact below 256 ns, then
// 128 linear sub-buckets per power of two, so any recorded value is known within 0.8 %.
// One per worker thread; merged after the run.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace quelvant::bench {

class Histogram {
  public:
    static constexpr unsigned kSubBits = 7;  // 128 sub-buckets per octave
    static constexpr uint64_t kSub = uint64_t(1) << kSubBits;
    static constexpr size_t kBuckets = (64 - kSubBits + 1) * kSub;

    Histogram() : counts_(kBuckets, 0) {}

    static size_t index_of(uint64_t v) {
        if (v < 2 * kSub) return size_t(v);
        unsigned shift = unsigned(63 - std::countl_zero(v)) - kSubBits;  // >= 1
        return size_t(shift) * kSub + size_t(v >> shift);
    }

    // The highest value that lands in bucket `i`: what a percentile reports, so a figure
    // never understates the latency.
    static uint64_t highest_of(size_t i) {
        if (i < 2 * kSub) return i;
        uint64_t shift = i / kSub - 1;
        uint64_t mant = i - shift * kSub;
        return ((mant + 1) << shift) - 1;
    }

    void record(uint64_t v) {
        ++counts_[index_of(v)];
        ++total_;
        if (v > max_) max_ = v;
    }

    void merge(const Histogram& o) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
        total_ += o.total_;
        if (o.max_ > max_) max_ = o.max_;
    }

    uint64_t count() const { return total_; }
    uint64_t max() const { return max_; }

    // Value at quantile q in [0, 1]; 0 when empty. The top quantile reports the exact max.
    uint64_t quantile(double q) const {
        if (total_ == 0) return 0;
        auto rank = uint64_t(q * double(total_) + 0.5);
        if (rank < 1) rank = 1;
        if (rank >= total_) return max_;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                uint64_t v = highest_of(i);
                return v < max_ ? v : max_;
            }
        }
        return max_;
    }

    // (bucket upper value, count) pairs of the non-empty buckets, for plotting.
    template <typename F>
    void for_each_bucket(F&& f) const {
        for (size_t i = 0; i < kBuckets; ++i) {
            if (counts_[i]) f(highest_of(i), counts_[i]);
        }
    }

  private:
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

}  // namespace quelvant::bench
