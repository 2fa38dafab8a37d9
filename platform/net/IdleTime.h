#pragma once
// The connection time rules every listener shares, one name each.
//
// The idle time of every listener of the process (TCP servers, the device bus, the detection
// feed): when a listener's connections are all taken, one that has been idle this long may
// give its slot to a newcomer (AcceptLoop.h). A header of its own so that the layers
// that only name the rule need not include the accept path.

constexpr int kConnectionIdleMs = 10000;

// The stall limit of the TCP servers whose clients send frames (the private server, the frame
// servers, mt_net_ffd): a frame begun this long ago and still not complete closes its
// connection, however its bytes trickle in; until then it keeps the connection from counting as
// idle (a large frame over a slow link), timed for this from the first byte received since the
// last handled frame: frames that are not handled do not start that clock again.
constexpr int kFrameStallMs = 30000;
