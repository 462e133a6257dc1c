// The waiting animation shown while the signing program computes, signs or
// talks to a time-stamp server: a small frameless window with a busy bar. The
// signing program starts it and ends it with SIGTERM, which ends it at once
// with exit code 0. It never outlives the program that started it: the
// kernel sends it SIGTERM when that program ends, and it looks for itself
// whether its parent is still the one that started it.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <csignal>
#include <unistd.h>

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { ::_exit(0); });
  const pid_t parent = ::getppid();
  QApplication app(argc, argv);
  QWidget window(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel(QStringLiteral("Vellorum Sign"), &window);
  label->setAlignment(Qt::AlignCenter);
  auto* bar = new QProgressBar(&window);
  bar->setRange(0, 0);  // no end: only shows that work goes on
  bar->setTextVisible(false);
  layout->addWidget(label);
  layout->addWidget(bar);
  // It never takes the keyboard: a PIN is typed into the dialog beneath it.
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  window.resize(240, 70);
  window.show();
  // An ended parent hands its children to another process.
  QTimer orphaned;
  QObject::connect(&orphaned, &QTimer::timeout, [parent] {
    if (::getppid() != parent) ::_exit(0);
  });
  orphaned.start(500);
  return app.exec();
}
