#include "platform/serial_queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

namespace mwk::platform {

namespace asio = boost::asio;

// One io_context run by one thread: posts run in order, timers when due.
struct SerialQueue::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Makes the timer machinery now, so that after() needs no new descriptor later.
  asio::steady_timer warmTimers{io};
  std::thread thread;
  std::thread::id id;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(new Impl) {
  std::promise<std::thread::id> started;
  impl_->thread = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    impl_->io.run();
  });
  impl_->id = started.get_future().get();
}

SerialQueue::~SerialQueue() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void SerialQueue::async(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void SerialQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
    if (!error) task();
  });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->id; }

}  // namespace mwk::platform
