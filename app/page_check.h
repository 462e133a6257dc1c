// Checking pages before they are signed, printed or put into a signed
// container: each page is drawn as its page bitmap is, off the window's
// thread, and the pages that cannot be shown in full are named to the person.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/message_catalog.h"
#include "app/page_list.h"

namespace vel::app {

// Called on the caller's thread while page work runs elsewhere, with the pages
// done so far of all: it waits a little (showing progress, handling the
// window's events) and returns false when the person cancels.
using PagePump = std::function<bool(size_t done, size_t total)>;
using PageWork = std::function<void(const std::atomic<bool>& cancel, std::atomic<size_t>& done)>;

// Runs `work` on `total` pages on a thread of its own while `pump` is called
// here, once at least, until it has ended; a pump that returns false sets the
// flag the work reads, and the work stops at its next step. Without a pump the
// work runs here. False when cancelled; what the work threw is thrown here.
bool RunPageWork(size_t total, const PagePump& pump, const PageWork& work);

// The pages (numbered from 1) that a page bitmap would not show in full.
struct PageFaults {
  std::vector<uint32_t> cut_short;       // too complex: drawn only in part
  std::vector<uint32_t> text_not_shown;  // text whose font is not here
  bool cancelled = false;
  bool empty() const { return cut_short.empty() && text_not_shown.empty(); }
};

// Draws each EMF page at its page bitmap's size (pages stored as bitmaps are
// whole pictures and pass) and lists those not drawn in full; `first_number`
// is the number of pages[0]. Stops when `cancel` is set, counting the pages
// drawn in `done`.
PageFaults CheckPages(std::span<const CPageEntry> pages, uint32_t first_number, const std::atomic<bool>& cancel,
                      std::atomic<size_t>& done);
// The same on a thread of its own, with `pump` called here meanwhile.
PageFaults CheckPages(std::span<const CPageEntry> pages, uint32_t first_number, const PagePump& pump);

// What the person is told about the pages, then the question `question_id`
// (whether to sign, print, or replace signed pages all the same; 0: none).
std::string PageFaultsText(const CMessageTable& catalog, const PageFaults& faults, int question_id);

// The catalog's texts of the checks.
inline constexpr int kMsgCheckingPages = 540;
inline constexpr int kMsgSignAllTheSame = 545;
inline constexpr int kMsgPrintAllTheSame = 546;
inline constexpr int kMsgReplaceSignedAllTheSame = 547;

}  // namespace vel::app
