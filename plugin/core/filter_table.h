// FilterTable: one kind of the hub's subscriptions: a fixed table of N entries and the recursive
// lock that guards it. An entry is free while its callback is null; a filter id is its index.
// Subscribe, Unsubscribe and Count wait for the lock; CallAll only tries it and reports a busy
// table, so a delivering thread never waits (the hub logs and drops the buffer). CallAll holds
// the lock while it calls the subscribers, so a remove that returns has no call in flight; a
// callback may subscribe or unsubscribe on its own table (the lock is recursive).
// Entry: a struct with `callback` and `context` members, plus whatever its kind keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/log_writer.h"
#include "platform/sync/sync.h"

template <class Entry, size_t N>
class FilterTable {
 public:
  // The first free entry gets the subscription; -1 (and fullText logged) when none is free.
  int32_t Subscribe(const Entry& entry, const char16_t* fullText) {
    qm::platform::CriticalSectionGuard guard(lock_);
    for (size_t i = 0; i < N; ++i) {
      if (entries_[i].callback == nullptr) {
        entries_[i] = entry;
        return static_cast<int32_t>(i);
      }
    }
    QMLog(LogLevel::Error, fullText);
    return -1;
  }

  // Clears callback and context (any value or PID stays); an id outside the table is logged
  // with invalidFormat. Returns id.
  int32_t Unsubscribe(int32_t id, const char16_t* invalidFormat) {
    qm::platform::CriticalSectionGuard guard(lock_);
    if (static_cast<uint32_t>(id) >= N) {
      QMLog(LogLevel::Error, invalidFormat, id);
    } else {
      entries_[id].callback = nullptr;
      entries_[id].context = nullptr;
    }
    return id;
  }

  int32_t Count() {
    qm::platform::CriticalSectionGuard guard(lock_);
    int32_t used = 0;
    for (const Entry& e : entries_) {
      if (e.callback != nullptr) ++used;
    }
    return used;
  }

  // Calls call(entry) for every used entry, in slot order, under the lock; the entry is read
  // afresh before each call, so a callback may remove itself or others. False, and nothing
  // called, when another thread holds the lock.
  template <class Call>
  bool CallAll(Call call) {
    qm::platform::CriticalSectionTryGuard guard(lock_);
    if (!guard) return false;
    for (const Entry& e : entries_) {
      const Entry current = e;
      if (current.callback != nullptr) call(current);
    }
    return true;
  }

  // Frees every entry without the lock: only while nothing can deliver or subscribe.
  void Clear() {
    for (Entry& e : entries_) e = Entry{};
  }

 private:
  Entry entries_[N] = {};
  qm::platform::CriticalSection lock_;
};
