#include "app/page_render_job.h"

#include <QCoreApplication>
#include <QPainter>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gfx/dib.h"
#include "platform/win32_error.h"

namespace vel::app {

namespace {

// The page threads of the process: they are not joined by whoever started
// them (a window that goes must not wait), so the process waits for them
// before the application object, whose fonts they use, goes.
class PageThreads {
 public:
  static PageThreads& Get() {
    static PageThreads threads;
    return threads;
  }

  // Runs `body` on a thread of its own; here when none can be had.
  void Start(std::function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
      ++counts_.started;
      if (!routine_) {
        routine_ = true;
        qAddPostRoutine([] { Get().WaitAll(); });
      }
    }
    try {
      std::thread([this, body]() mutable { Run(std::move(body)); }).detach();
    } catch (const std::system_error&) {
      Run(std::move(body));
    }
  }

  void Cancelled() {
    std::lock_guard lock(mutex_);
    ++counts_.cancelled;
  }

  PageRenderCounts Counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  void WaitAll() {
    std::unique_lock lock(mutex_);
    routine_ = false;  // a later application object registers it again
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Run(std::function<void()> body) {
    body();
    body = nullptr;  // what it holds goes before the thread counts as ended
    std::lock_guard lock(mutex_);
    --running_;
    ++counts_.finished;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
  bool routine_ = false;
  PageRenderCounts counts_;
};

}  // namespace

RenderedPage RenderPage(const PageRenderRequest& request, const std::atomic<bool>* cancel) {
  RenderedPage out;
  if (request.size.isEmpty()) return out;
  QImage bitmap;
  if (!request.metafile && request.bmp_file) {
    bitmap = gfx::DecodeBmpFile(*request.bmp_file);
    if (bitmap.isNull()) {
      out.error = platform::kErrorInvalidData;
      return out;
    }
  }
  out.image = QImage(request.size, QImage::Format_RGB32);
  if (out.image.isNull()) {
    out.error = platform::kErrorNotEnoughMemory;
    return out;
  }
  out.image.fill(Qt::white);
  QPainter painter(&out.image);
  const QRectF target(0, 0, request.size.width(), request.size.height());
  if (request.metafile) {
    out.error = gfx::PlayEnhMetaFile(painter, *request.metafile, target, &out.report,
                                     gfx::EmfPlayOptions{.cancel = cancel});
  } else if (!bitmap.isNull()) {
    painter.drawImage(target, bitmap);
  }
  return out;
}

// What the renderer and its threads share: the threads see it only through a
// weak pointer, on the GUI thread, when their page comes back.
struct CPageRenderer::State {
  uint64_t serial = 0;  // the page wanted now; a page of another serial is dropped
  std::shared_ptr<std::atomic<bool>> cancel;
  Done done;
};

CPageRenderer::CPageRenderer() : state_(std::make_shared<State>()) {}

CPageRenderer::~CPageRenderer() { Cancel(); }

bool CPageRenderer::busy() const { return static_cast<bool>(state_->done); }

void CPageRenderer::Cancel() {
  if (state_->cancel) state_->cancel->store(true);
  state_->cancel.reset();
  state_->done = nullptr;
  ++state_->serial;
}

void CPageRenderer::Render(PageRenderRequest request, Done done) {
  Cancel();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  state_->cancel = cancel;
  state_->done = std::move(done);
  const uint64_t serial = state_->serial;
  std::weak_ptr<State> weak = state_;
  PageThreads::Get().Start([request = std::move(request), cancel, serial, weak] {
    RenderedPage page = RenderPage(request, cancel.get());
    if (page.report.cancelled) PageThreads::Get().Cancelled();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || cancel->load()) return;
    QMetaObject::invokeMethod(
        app,
        [weak, serial, page]() mutable {
          const std::shared_ptr<State> state = weak.lock();
          if (!state || state->serial != serial || !state->done) return;
          const Done done = std::exchange(state->done, nullptr);
          state->cancel.reset();
          done(std::move(page));
        },
        Qt::QueuedConnection);
  });
}

PageRenderCounts CountPageRenders() { return PageThreads::Get().Counts(); }

void WaitForPageRenders() { PageThreads::Get().WaitAll(); }

}  // namespace vel::app
