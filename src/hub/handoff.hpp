// How a hand-off completes. The sender's continuation is posted to its own
// executor once the hub is done with the event: as the event returns, unless
// the event takes the completion (`HandOff::later`). Then the taken handle
// completes the hand-off whenever it is called, from any thread: once the
// writers the event woke have run, or once an answer the event waits for has
// come in. The hub stays free for other events meanwhile; only the sender waits.
#pragma once

#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

namespace quelvant {

namespace asio = boost::asio;

// A taken completion: move-only, called at most once.
class Later {
  public:
    Later() = default;
    template <class Handler, class Executor>
    Later(Handler h, const Executor& ex)
        : p_(std::make_unique<Of<Handler, Executor>>(std::move(h), ex)) {}

    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Resumes the sender, on its own executor (never inside this call).
    void operator()() {
        auto p = std::move(p_);
        p->post();
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };
    template <class Handler, class Executor>
    struct Of final : Base {
        Of(Handler handler, const Executor& executor) : h(std::move(handler)), ex(executor) {}
        void post() override { asio::post(ex, std::move(h)); }
        Handler h;
        Executor ex;
    };
    std::unique_ptr<Base> p_;
};

// The hand-off whose event runs, as the event sees it.
class HandOff {
  public:
    // Takes the completion: the hand-off completes when the handle is called,
    // not when the event returns. At most once per event.
    virtual Later later() = 0;

  protected:
    ~HandOff() = default;
};

// One hand-off's event, as the hub's serial executor runs it: the work, then
// the completion unless the work took it.
template <class Work, class Handler, class Executor>
class HandOffEvent final : public HandOff {
  public:
    HandOffEvent(Work w, Handler h, const Executor& ex)
        : work_(std::move(w)), h_(std::move(h)), ex_(ex) {}

    void operator()() noexcept {
        work_(static_cast<HandOff&>(*this));
        if (!taken_) asio::post(ex_, std::move(h_));
    }
    Later later() override {
        taken_ = true;
        return Later(std::move(h_), ex_);
    }

  private:
    Work work_;
    Handler h_;
    Executor ex_;
    bool taken_ = false;
};

}  // namespace quelvant
