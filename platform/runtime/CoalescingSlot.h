#pragma once
// A coalescing slot: the tasks of one kind, where a newer request replaces the effect of an
// older one (a mirror change, a preset move), run one at a time with at most one more waiting.
// A task posted while another waits takes its place: the last one asked for wins, and the
// one it replaced is destroyed without running, after its `dropped` callback has run. So
// however fast requests of a kind come, the kind holds at most one pool thread and one
// waiting task, and nothing piles up.
//
//   CoalescingSlot slot("mirror change", [](std::function<void()> run) {
//     WorkThreadPool::Instance().post(std::move(run));
//   });
//   slot.post([] { change(); }, [] { answerReplaced(); });
//
// The slot hands the pool one runner at a time (through `poster`), which runs the waiting task,
// then the one that came meanwhile, and so on, and ends when none waits. A runner the poster
// lets go without running (a full pool refuses it, a stopping owner does not post it) drops
// the waiting task the same way, with its `dropped` callback: every task posted either runs or
// has its callback called, exactly once. What the poster throws is logged, never passed on.
//
// `dropped` runs on the thread that replaced the task or let the runner go, with no lock of the
// slot held; it must not post to the same slot. close() (and the destructor) lets the waiting
// task go without its callback (its owner is going) and refuses every later post the same way;
// a task already running finishes. The slot's state outlives the object while a runner holds
// it, so the owner may go while the pool still holds a runner.
//
// Thread-safe. The task running may ask newerWaiting() to end early when its work has been
// replaced.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CoalescingSlot {
 public:
  using Task = std::function<void()>;
  // Hands a runner to the pool; may throw, may let the runner go without running it.
  using Poster = std::function<void(Task)>;

  CoalescingSlot(std::string name, Poster poster);
  ~CoalescingSlot();
  CoalescingSlot(const CoalescingSlot&) = delete;
  CoalescingSlot& operator=(const CoalescingSlot&) = delete;

  // Queues `task` to run after the one running, in place of the one waiting (whose `dropped`
  // runs now).
  void post(Task task, Task dropped = nullptr);
  // Lets the waiting task go without its callback; later posts are let go the same way.
  void close();

  // Whether a task waits (for the task running: its work has been replaced).
  bool newerWaiting() const;
  // Tasks waiting now (0 or 1), whether one runs now, and tasks replaced by newer ones or let
  // go with their runner since the slot was made.
  size_t waitingCount() const;
  bool isRunning() const;
  uint64_t replacedCount() const;
  uint64_t droppedCount() const;

  struct State;

 private:
  std::shared_ptr<State> _state;
};
