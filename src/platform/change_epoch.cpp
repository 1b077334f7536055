#include "platform/change_epoch.hpp"

#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "platform/notify.hpp"

namespace platform {

ChangeEpochs::ChangeEpochs(std::vector<std::string> dirs) {
  for (auto& d : dirs) {
    auto w = std::make_unique<Watched>();
    w->dir = CleanPath(d);
    while (w->dir.size() > 1 && w->dir.back() == '/') w->dir.pop_back();
    watched_.push_back(std::move(w));
  }
  // A Windows watch holds its folder open: while the server ran, the sync root
  // could not be renamed, and a removal would only take effect once the watch
  // let go. There the counters stay unknown and every answer stats.
  if (kWindows) return;
  auto notifier = NewChangeNotifier();
  if (!notifier) return;
  notifier_ = std::move(*notifier);
  bool any = false;
  for (auto& w : watched_) {
    if (notifier_->Add(w->dir)) {
      w->live.store(true, std::memory_order_release);
      any = true;
    }
  }
  if (!any) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    for (auto& w : watched_) lose(*w);
  }
}

ChangeEpochs::~ChangeEpochs() {
  if (notifier_) (void)notifier_->Close();
  if (thread_.joinable()) thread_.join();
}

uint64_t ChangeEpochs::current(size_t i) const {
  if (i >= watched_.size()) return kUnknown;
  const Watched& w = *watched_[i];
  // The counter first: a change between the two reads then shows as a new value next time.
  const uint64_t epoch = w.epoch.load(std::memory_order_acquire);
  return w.live.load(std::memory_order_acquire) ? epoch : kUnknown;
}

void ChangeEpochs::lose(Watched& w) {
  w.live.store(false, std::memory_order_release);
  w.epoch.fetch_add(1, std::memory_order_acq_rel);
}

void ChangeEpochs::run() {
  for (;;) {
    auto events = notifier_->Next();
    if (!events) {
      if (events.error() == NotifyError::LostEvents) {
        // Something changed unseen: every counter moves, and the watches stay.
        for (auto& w : watched_) w->epoch.fetch_add(1, std::memory_order_acq_rel);
        continue;
      }
      for (auto& w : watched_) lose(*w);
      return;
    }
    for (const auto& ev : *events) {
      for (auto& w : watched_) {
        const bool self = ev.path == w->dir;
        if (!self && !(ev.path.starts_with(w->dir) && ev.path.size() > w->dir.size() &&
                       (ev.path[w->dir.size()] == '/' || w->dir == "/"))) {
          continue;
        }
        // The directory itself gone or moved: its path may now name another
        // directory, which this watch does not see.
        if (self && (ev.has(NotifyRemove) || ev.has(NotifyRename))) {
          lose(*w);
        } else {
          w->epoch.fetch_add(1, std::memory_order_acq_rel);
        }
      }
    }
  }
}

}  // namespace platform
