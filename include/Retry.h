#pragma once
// Ask-and-check loops against a device: check the state; while it is not the wanted one, ask
// for it and wait; give up after `checks` checks in all (checks - 1 requests between them).
//
//   if (retryUntil(5, [&] { return view() == want; }, [&] { setHorVerMode(mode); },
//                  [&] { return pause(500); }))
//     ...reached
//
// `wait` returns false to give up at once (the owner is stopping). True once reached.

template <typename Reached, typename Act, typename Wait>
bool retryUntil(int checks, Reached reached, Act act, Wait wait) {
  for (int check = 1; check <= checks; ++check) {
    if (reached()) return true;
    if (check == checks) break;
    act();
    if (!wait()) break;
  }
  return false;
}
