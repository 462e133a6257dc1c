// One page played by our player in a child process of its own: the bench
// starts itself in its "calplay" mode on a metafile file, which plays the
// page once onto a target (a window-wide image, the page bitmap, a PDF
// printer at 600 dpi) and prints what the play charged and cost: units,
// whether it was cut short, the CPU seconds of the playing thread and the
// process's peak resident memory. The child stops itself after a CPU time
// limit and runs under an address-space limit, so a page the player cannot
// bound costs the bench at most that, never the machine. Qt does not check
// every allocation: a page that makes it ask for more than the address-space
// limit ends in SIGSEGV, which the table shows.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/window_models.h"
#include "platform/gfx/emf_player.h"
#include "platform/tests/emf_writer.h"

namespace vel::bench {

// Where a page is played.
enum class PlayTarget { kWide, kBitmap, kPdf600 };

inline const char* TargetName(PlayTarget t) {
  return t == PlayTarget::kWide ? "wide" : t == PlayTarget::kBitmap ? "bitmap" : "pdf600";
}

inline bool ParseTarget(const std::string& s, PlayTarget* t) {
  for (PlayTarget c : {PlayTarget::kWide, PlayTarget::kBitmap, PlayTarget::kPdf600})
    if (s == TargetName(c)) return *t = c, true;
  return false;
}

struct ChildPlay {
  enum Outcome { kPlayed, kTimedOut, kCrashed, kFailed } outcome = kFailed;
  int signal = 0;
  uint64_t units = 0;
  bool cut_short = false;
  double cpu_s = 0;  // the playing thread's; for a stopped child the whole process's
  double peak_mb = 0;
  int width = 0, height = 0;
};

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process's peak resident memory (VmHWM), in MB.
inline double PeakResidentMb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// One play of `emf` onto `target`: the playing thread's CPU seconds, or -1
// when the target could not be made. A PDF goes to `pdf`, removed after.
inline double PlayOnce(const gfx::EnhMetaFile& emf, PlayTarget target, const std::string& pdf,
                       gfx::EmfPlayReport* report, int* w, int* h) {
  const gfx::EmfHeader& hd = emf.header();
  if (target == PlayTarget::kPdf600) {
    // As the program prints: the page fitted to the printable area of A4.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    printer.setResolution(600);
    printer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter;
    if (!painter.begin(&printer)) return -1;
    const QRect area = printer.pageLayout().paintRectPixels(printer.resolution());
    const auto place = app::FitForPrint(area.width(), area.height(), double(hd.frame.right) - hd.frame.left,
                                        double(hd.frame.bottom) - hd.frame.top);
    if (!place) return -1;
    *w = static_cast<int>(place->width), *h = static_cast<int>(place->height);
    if (place->rotate) {
      painter.translate(area.width(), 0);
      painter.rotate(90);
    }
    painter.fillRect(QRectF(0, 0, place->width, place->height), Qt::white);
    // The PDF engine writes much of its work when the page ends: counted.
    const double start = ThreadCpuSeconds();
    gfx::PlayEnhMetaFile(painter, emf, QRectF(0, 0, place->width, place->height), report);
    painter.end();
    const double cpu = ThreadCpuSeconds() - start;
    std::filesystem::remove(pdf);
    return cpu;
  }
  if (target == PlayTarget::kWide) {
    const double aspect = hd.device.cx > 0 && hd.device.cy > 0 ? double(hd.device.cy) / hd.device.cx : 1.0;
    *w = 800, *h = static_cast<int>(std::clamp(800 * aspect, 1.0, 4000.0));
  } else {
    *w = std::max(1, hd.device.cx / 2), *h = std::max(1, hd.device.cy / 2);
  }
  QImage img(*w, *h, QImage::Format_RGB32);
  if (img.isNull()) return -1;
  img.fill(Qt::white);
  QPainter painter(&img);
  const double start = ThreadCpuSeconds();
  gfx::PlayEnhMetaFile(painter, emf, QRectF(0, 0, *w, *h), report);
  painter.end();
  return ThreadCpuSeconds() - start;
}

// A small page of text in the faces printed pages name most, played once
// before the page measured, so that loading the font files is not counted
// as the page's work.
inline void WarmUp() {
  test::EmfWriter w(400, 400, 600);
  w.SetBkMode(1);
  uint32_t handle = 1;
  for (const char16_t* face : {u"Arial", u"Times New Roman", u"Courier New", u"Tahoma"}) {
    w.CreateFont(handle, -30, face).Select(handle);
    w.TextOut(10, 10 + 40 * static_cast<int32_t>(handle), u"Zaż 12");
    ++handle;
  }
  const std::vector<uint8_t> bytes = w.Finish();
  if (const auto emf = gfx::EnhMetaFile::FromBytes(bytes)) {
    QImage img(64, 64, QImage::Format_RGB32);
    QPainter painter(&img);
    gfx::PlayEnhMetaFile(painter, *emf, QRectF(0, 0, 64, 64));
  }
}

// The child's side: `emf_bench calplay <page.emf> <target> <limit s> <memory MB>`;
// prints "units cut cpu peak width height".
inline int CalPlayMain(int argc, char** argv) {
  if (argc != 6) return 2;
  const rlim_t address_space = static_cast<rlim_t>(std::atoll(argv[5])) << 20;
  const rlimit as{address_space, address_space};
  setrlimit(RLIMIT_AS, &as);
  QGuiApplication app(argc, argv);
  PlayTarget target;
  if (!ParseTarget(argv[3], &target)) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto emf = gfx::EnhMetaFile::FromBytes(bytes);
  if (!emf) return 3;
  // The limit is of CPU (a busy machine stretches the wall clock), from here
  // on; the wall clock stops a child that waits, at four times as long.
  const unsigned limit = static_cast<unsigned>(std::max(1, std::atoi(argv[4])));
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const rlim_t cpu_seconds = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 + limit;
  const rlimit cpu_limit{cpu_seconds, cpu_seconds + 5};
  setrlimit(RLIMIT_CPU, &cpu_limit);
  alarm(4 * limit);
  WarmUp();
  gfx::EmfPlayReport report;
  int w = 0, h = 0;
  const double cpu = PlayOnce(*emf, target, std::string(argv[2]) + ".pdf", &report, &w, &h);
  if (cpu < 0) return 4;
  std::printf("%llu %d %.6f %.1f %d %d\n", static_cast<unsigned long long>(report.work), report.cut_short ? 1 : 0,
              cpu, PeakResidentMb(), w, h);
  return 0;
}

// The bench's side: plays run `jobs` at a time.
class ChildPlayer {
 public:
  ChildPlayer(std::string self, std::filesystem::path dir, int limit_s, int memory_mb)
      : self_(std::move(self)), dir_(std::move(dir)), limit_s_(limit_s), memory_mb_(memory_mb) {}

  // Plays every (page file, target) pair, `jobs` children at a time; the
  // results in the same order.
  std::vector<ChildPlay> PlayAll(const std::vector<std::pair<std::filesystem::path, PlayTarget>>& plays, int jobs,
                                 const std::function<void(size_t, const ChildPlay&)>& done = {}) {
    std::vector<ChildPlay> out(plays.size());
    std::map<pid_t, size_t> running;
    size_t next = 0;
    while (next < plays.size() || !running.empty()) {
      while (next < plays.size() && static_cast<int>(running.size()) < std::max(1, jobs)) {
        const pid_t pid = Spawn(plays[next].first, plays[next].second, next);
        if (pid > 0) running[pid] = next;
        ++next;
      }
      if (running.empty()) continue;
      int status = 0;
      rusage ru{};
      const pid_t pid = wait4(-1, &status, 0, &ru);
      if (pid <= 0) break;
      const auto it = running.find(pid);
      if (it == running.end()) continue;
      const size_t i = it->second;
      running.erase(it);
      out[i] = Collect(i, status, ru);
      if (done) done(i, out[i]);
    }
    return out;
  }

  ChildPlay PlayOne(const std::filesystem::path& page, PlayTarget target) { return PlayAll({{page, target}}, 1)[0]; }

 private:
  std::filesystem::path ResultFile(size_t i) const { return dir_ / ("calplay_" + std::to_string(i) + ".txt"); }

  pid_t Spawn(const std::filesystem::path& page, PlayTarget target, size_t i) {
    const std::string result = ResultFile(i).string(), limit = std::to_string(limit_s_),
                      memory = std::to_string(memory_mb_), page_s = page.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, result.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {self_, "calplay", page_s, TargetName(target), limit, memory};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  ChildPlay Collect(size_t i, int status, const rusage& ru) {
    ChildPlay p;
    const double process_cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      int cut = 0;
      std::ifstream in(ResultFile(i));
      if (in >> p.units >> cut >> p.cpu_s >> p.peak_mb >> p.width >> p.height) {
        p.outcome = ChildPlay::kPlayed;
        p.cut_short = cut != 0;
      }
    } else if (WIFSIGNALED(status)) {
      p.signal = WTERMSIG(status);
      p.outcome = p.signal == SIGXCPU || p.signal == SIGALRM ? ChildPlay::kTimedOut : ChildPlay::kCrashed;
      p.cpu_s = process_cpu;
      p.peak_mb = double(ru.ru_maxrss) / 1024.0;
    }
    std::filesystem::remove(ResultFile(i));
    return p;
  }

  std::string self_;
  std::filesystem::path dir_;
  int limit_s_, memory_mb_;
};

}  // namespace vel::bench
