// Pages drawn off the window's thread. A page can cost its whole work budget
// and more; the window must answer meanwhile. A page is drawn on a thread of
// its own onto an image, which comes back to the GUI thread when it is ready;
// a page no longer wanted is cancelled (the player stops at its next step) and
// whatever it drew is dropped. The thread shares the page's bytes, so that the
// window may close, or open another document, without waiting for it.
#pragma once

#include <QImage>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gfx/emf_player.h"

namespace vel::app {

// One page to draw at `size`: a metafile, or else a BMP file image, decoded
// where the page is drawn (a large bitmap takes a while) and scaled to it.
struct PageRenderRequest {
  std::shared_ptr<const gfx::EnhMetaFile> metafile;
  std::shared_ptr<const std::vector<uint8_t>> bmp_file;
  QSize size;
};

// A drawn page: the picture, what of it the player could not draw, and the
// player's result (0, or why the record chain stopped). A bitmap that cannot
// be decoded gives no picture and kErrorInvalidData.
struct RenderedPage {
  QImage image;
  gfx::EmfPlayReport report;
  uint32_t error = 0;
};

// Draws the page on the calling thread onto a white image of its size.
RenderedPage RenderPage(const PageRenderRequest& request, const std::atomic<bool>* cancel = nullptr);

// One page wanted at a time, for one view. Used on the GUI thread only.
class CPageRenderer {
 public:
  using Done = std::function<void(RenderedPage)>;

  CPageRenderer();
  // Cancels the page being drawn; never waits for it.
  ~CPageRenderer();
  CPageRenderer(const CPageRenderer&) = delete;
  CPageRenderer& operator=(const CPageRenderer&) = delete;

  // Cancels the page being drawn and starts drawing this one. `done` runs on
  // the GUI thread once the page is drawn, unless another page was asked for,
  // or Cancel called, before that.
  void Render(PageRenderRequest request, Done done);
  void Cancel();
  // A page was asked for and has not come back yet.
  bool busy() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the page threads of the process did so far.
struct PageRenderCounts {
  uint64_t started = 0;
  uint64_t finished = 0;   // threads that ended, cancelled ones included
  uint64_t cancelled = 0;  // pages the player stopped because they were no longer wanted
};
PageRenderCounts CountPageRenders();

// Waits until every page thread has ended. The program calls it before its
// application object, whose fonts the threads use, goes; it runs again, as a
// last resort, when an application object is destroyed.
void WaitForPageRenders();

}  // namespace vel::app
