#include "app/page_check.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "app/kdoc_document.h"
#include "app/page_bitmap.h"
#include "platform/gfx/emf_player.h"
#include "platform/win32_error.h"

namespace vel::app {

namespace {

// An EMF header record starts the page: type 1, the signature at byte 40.
bool IsMetafile(std::span<const uint8_t> page) {
  const auto word = [&](size_t at) {
    return uint32_t{page[at]} | uint32_t{page[at + 1]} << 8 | uint32_t{page[at + 2]} << 16 |
           uint32_t{page[at + 3]} << 24;
  };
  return page.size() >= 44 && word(0) == 1 && word(40) == gfx::kEmfSignature;
}

// "2, 5, 7": the first numbers of a long list, then an ellipsis.
std::string PageNumbers(const std::vector<uint32_t>& pages) {
  constexpr size_t kShown = 20;
  std::string out;
  for (size_t i = 0; i < pages.size() && i < kShown; ++i) out += (i ? ", " : "") + std::to_string(pages[i]);
  return pages.size() > kShown ? out + ", …" : out;
}

}  // namespace

bool RunPageWork(size_t total, const PagePump& pump, const PageWork& work) {
  std::atomic<bool> cancel{false};
  std::atomic<size_t> done{0};
  if (!pump) {
    work(cancel, done);
    return true;
  }
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        work(cancel, done);
      } catch (...) {
        failure = std::current_exception();
      }
      finished = true;
    });
  } catch (const std::system_error&) {
    work(cancel, done);  // no thread to be had: the work runs here
    return true;
  }
  // The pump runs at least once: a person's Cancel is never lost to a quick work.
  do {
    if (!pump(done, total)) {
      cancel = true;  // the work ends at its next step
      break;
    }
  } while (!finished);
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return !cancel;
}

PageFaults CheckPages(std::span<const CPageEntry> pages, uint32_t first_number, const std::atomic<bool>& cancel,
                      std::atomic<size_t>& done) {
  PageFaults faults;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (cancel) break;
    const auto bytes = pages[i].bytes();
    if (IsMetafile(bytes)) {
      uint32_t status = 0;
      gfx::EmfPlayReport drawn;
      try {
        drawn = CheckPageBitmap(bytes, gfx::EmfPlayOptions{.cancel = &cancel}, &status);
      } catch (const std::exception&) {
        status = platform::kErrorNotEnoughMemory;
      }
      if (drawn.cancelled || cancel) break;
      const uint32_t number = first_number + static_cast<uint32_t>(i);
      // A page whose bitmap cannot be made at all is no more shown in full.
      if (drawn.cut_short || status != 0) faults.cut_short.push_back(number);
      if (drawn.text_not_shown) faults.text_not_shown.push_back(number);
    }
    ++done;
  }
  faults.cancelled = cancel;
  return faults;
}

PageFaults CheckPages(std::span<const CPageEntry> pages, uint32_t first_number, const PagePump& pump) {
  PageFaults faults;
  const bool finished = RunPageWork(pages.size(), pump, [&](const std::atomic<bool>& cancel, std::atomic<size_t>& done) {
    faults = CheckPages(pages, first_number, cancel, done);
  });
  faults.cancelled = faults.cancelled || !finished;
  return faults;
}

std::string PageFaultsText(const CMessageTable& catalog, const PageFaults& faults, int question_id) {
  std::string out, text;
  const auto add = [&](const std::vector<uint32_t>& pages, int one, int several) {
    if (pages.empty()) return;
    catalog.Get(text, pages.size() == 1 ? one : several, "");
    out += FormatText(text.c_str(), PageNumbers(pages).c_str()) + "\n\n";
  };
  add(faults.cut_short, 541, 542);
  add(faults.text_not_shown, 543, 544);
  if (question_id == 0) return out.substr(0, out.size() - std::min<size_t>(out.size(), 2));
  return out + catalog.Get(text, question_id, "");
}

}  // namespace vel::app
