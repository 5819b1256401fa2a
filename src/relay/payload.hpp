// The relay buffer: one per message holding room for the server's frame
// header in front of the payload, an allocation of its own or, for a small
// message, carved out of a block its thread shares among many. The reader
// fills it once; after the hand-off it is immutable and every member's send
// queue holds a counted reference to the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace quelvant {

class Payload {
  public:
    // A server frame header for at most 65535 bytes takes 2 or 4 bytes.
    static constexpr std::size_t kHeadroom = 4;

    // A buffer for `capacity` payload bytes, size 0, one reference.
    static Payload* create(std::size_t capacity) {
        void* mem = std::malloc(sizeof(Payload) + kHeadroom + capacity);
        if (mem == nullptr) throw std::bad_alloc();
        return new (mem) Payload(static_cast<std::uint32_t>(capacity));
    }

    // A buffer like create's, carved out of this thread's current block of
    // kBlockBytes: no allocation of its own. Its references are the block's, so
    // the block lives until every payload carved from it is released; a block
    // that nothing else holds any more is used again from its start.
    static Payload* carve(std::size_t capacity);

    // A buffer for a sealed run: `bytes` of frames from data() on and, behind
    // them 4-aligned, room for `messages` frame ends, the first at `ends`.
    static Payload* createRun(std::size_t bytes, std::size_t messages, std::uint32_t*& ends) {
        Payload* p = create(bytes + 3 + 4 * messages);
        ends = reinterpret_cast<std::uint32_t*>(
            (reinterpret_cast<std::uintptr_t>(p->data() + bytes) + 3) & ~std::uintptr_t{3});
        return p;
    }
    // Payloads of up to this capacity are worth carving.
    static constexpr std::size_t kCarveMax = 4 * 1024;
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    // A larger buffer holding the first `used` bytes of `old`, which loses its reference.
    static Payload* grow(Payload* old, std::size_t capacity, std::size_t used) {
        Payload* p = create(capacity);
        std::memcpy(p->data(), old->data(), used);
        old->release();
        return p;
    }

    void addRef(std::uint32_t n = 1) noexcept {
        owner()->refs_.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint32_t refCount() const noexcept {
        return owner()->refs_.load(std::memory_order_relaxed);
    }
    void release(std::uint32_t n = 1) noexcept {
        Payload* o = owner();
        if (o->refs_.fetch_sub(n, std::memory_order_acq_rel) == n) {
            o->~Payload();
            std::free(o);
        }
    }
    // Whether it was carved out of a shared block (carve).
    bool carved() const noexcept { return block_ != nullptr; }
    // What holds the count: the block a carved payload came from, else itself.
    Payload* owner() noexcept { return block_ ? block_ : this; }
    const Payload* owner() const noexcept { return block_ ? block_ : this; }

    std::uint8_t* data() noexcept { return bytes() + kHeadroom; }
    const std::uint8_t* data() const noexcept { return bytes() + kHeadroom; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    void setSize(std::size_t n) noexcept { size_ = static_cast<std::uint32_t>(n); }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data()), size_};
    }

    // The server's frame header (FIN, unmasked, shortest length form) for a
    // payload of `len` bytes (never over 65535 here), written at `out`; returns
    // its size, 2 or 4.
    static std::size_t writeFrameHead(std::uint8_t* out, std::uint8_t opcode,
                                      std::size_t len) noexcept {
        out[0] = static_cast<std::uint8_t>(0x80 | opcode);
        if (len <= 125) {
            out[1] = static_cast<std::uint8_t>(len);
            return 2;
        }
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(len >> 8);
        out[3] = static_cast<std::uint8_t>(len & 0xff);
        return 4;
    }
    // Writes that header in front of the payload. Call once, before the buffer
    // is shared.
    void sealFrame(std::uint8_t opcode) noexcept {
        const std::size_t head = size_ <= 125 ? 2 : 4;
        frameStart_ = static_cast<std::uint32_t>(kHeadroom - head);
        writeFrameHead(data() - head, opcode, size_);
    }
    std::span<const std::uint8_t> frame() const noexcept {
        return {bytes() + frameStart_, kHeadroom - frameStart_ + size_};
    }
    // Where the frame begins, counted from the buffer's first byte, headroom
    // included: the offsets `at` takes. A buffer of frames written back to back
    // at data() has them from kHeadroom on.
    std::uint32_t frameOffset() const noexcept { return frameStart_; }
    const std::uint8_t* at(std::size_t offset) const noexcept { return bytes() + offset; }

  private:
    explicit Payload(std::uint32_t capacity) : capacity_(capacity) {}
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* bytes() const noexcept {
        return reinterpret_cast<const std::uint8_t*>(this + 1);
    }

    struct Carver;
    static Carver& carver();

    std::atomic<std::uint32_t> refs_{1};
    std::uint32_t size_ = 0;
    std::uint32_t capacity_;
    std::uint32_t frameStart_ = kHeadroom;
    Payload* block_ = nullptr;  // carved: the block that holds the count
};

// Owning handle of one reference.
class PayloadRef {
  public:
    PayloadRef() = default;
    explicit PayloadRef(Payload* adopt) noexcept : p_(adopt) {}
    PayloadRef(const PayloadRef& o) noexcept : p_(o.p_) {
        if (p_) p_->addRef();
    }
    PayloadRef(PayloadRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PayloadRef& operator=(PayloadRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~PayloadRef() {
        if (p_) p_->release();
    }
    Payload* get() const noexcept { return p_; }
    Payload* operator->() const noexcept { return p_; }
    Payload* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset(Payload* adopt = nullptr) noexcept { *this = PayloadRef(adopt); }

  private:
    Payload* p_ = nullptr;
};

// This thread's block to carve from, and how much of it is taken.
struct Payload::Carver {
    PayloadRef block;
    std::size_t used = 0;
};

inline Payload::Carver& Payload::carver() {
    thread_local Carver c;
    return c;
}

inline Payload* Payload::carve(std::size_t capacity) {
    if (capacity > kCarveMax) return create(capacity);
    const std::size_t need = (sizeof(Payload) + kHeadroom + capacity + 7) & ~std::size_t{7};
    Carver& c = carver();
    if (!c.block || c.used + need > kHeadroom + c.block->capacity_) {
        if (!c.block || c.block->refs_.load(std::memory_order_acquire) != 1)
            c.block.reset(create(kBlockBytes));
        c.used = 0;
    }
    Payload* block = c.block.get();
    auto* p = new (block->bytes() + c.used) Payload(static_cast<std::uint32_t>(capacity));
    p->block_ = block;
    block->addRef();
    c.used += need;
    return p;
}

// Gives back references in bulk. Every member holds a reference to the same
// payloads and the writers of all I/O threads release them at once, so one atomic
// decrement per member and message keeps the count's cache line moving between
// cores. While a scope is open on a thread (the writers woken by one relay), that
// thread's releases are summed per payload and given back when the scope ends;
// outside a scope a release is immediate.
class DeferredRelease {
  public:
    // Hands over one reference of `p`.
    static void release(Payload* p) noexcept {
        DeferredRelease& d = local();
        if (d.depth_ == 0) {
            p->release();
            return;
        }
        d.add(p->owner());
    }

    class Scope {
      public:
        Scope() noexcept { ++local().depth_; }
        ~Scope() {
            DeferredRelease& d = local();
            if (--d.depth_ == 0) d.flush();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

  private:
    static constexpr std::size_t kSlots = 256;  // power of two; at most half are used

    static DeferredRelease& local() noexcept {
        thread_local DeferredRelease d;
        return d;
    }

    static std::size_t home(const Payload* p) noexcept {
        return (reinterpret_cast<std::uintptr_t>(p) >> 6) & (kSlots - 1);
    }

    void add(Payload* p) noexcept {
        std::size_t h = home(p);
        for (;; h = (h + 1) & (kSlots - 1)) {
            Slot& s = slots_[h];
            if (s.p == p) {
                ++s.n;
                return;
            }
            if (s.p == nullptr) break;
        }
        if (used_ == kSlots / 2) {  // full enough: give back what is held and start over
            flush();
            h = home(p);
        }
        slots_[h] = {p, 1};
        taken_[used_++] = static_cast<std::uint16_t>(h);
    }

    void flush() noexcept {
        for (std::size_t i = 0; i < used_; ++i) {
            Slot& s = slots_[taken_[i]];
            s.p->release(s.n);
            s = {};
        }
        used_ = 0;
    }

    struct Slot {
        Payload* p = nullptr;
        std::uint32_t n = 0;
    };
    Slot slots_[kSlots];
    std::uint16_t taken_[kSlots / 2];  // the slots in use, for a quick flush
    std::size_t used_ = 0;
    int depth_ = 0;
};

}  // namespace quelvant
