#pragma once
// The idle time of every listener of the process (TCP servers, the device bus, the detection
// feed): when a listener's connections are all taken, one that has received nothing for this
// long may give its slot to a newcomer (AcceptLoop.h). A header of its own so that the layers
// that only name the rule need not include the accept path.

constexpr int kConnectionIdleMs = 10000;
