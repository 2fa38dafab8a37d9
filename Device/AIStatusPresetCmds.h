#pragma once
// The hub's gimbal preset commands (command set 3, ids 0x30 to 0x3D): add, remove, list,
// name and trigger the presets of the gimbal client's table, and set, read and trigger the
// init preset (-1) and the lost preset (-2). Each runs inside the hub's handler frame
// (AIStatus::serveCommand), which has refused responses, logged "[CMD] <NAME>" as a warning
// and checked the payload length of the table line; every one of them acts whether or not a
// reply is wanted.
//
// Preset entry, 20 bytes, the one form in which a preset leaves the hub (names never travel
// in it): i32 id (-1 init, -2 lost), f32 roll, f32 pitch, f32 yaw, f32 ratio.
//
// Results: 0 done (also for REMOVE and TRIGGER of an id that names no preset); 254 refused: an
// angle or ratio that is not finite (nothing changes), a new preset while the table is full
// (kMaxGimbalPresets, what one list reply carries), a name the gimbal client refuses or does
// not hold; 255 wrong length. The trigger commands drop every tracked target, then move
// after 100 ms on the work pool; TRG_LOST moves to the init preset -1, exactly as TRG_INIT.
// The delayed moves run one at a time with one more waiting (the hub's preset-trigger slot):
// a trigger that comes while one waits takes its place, so only the last one asked for moves.
// Names travel as raw bytes and are stored as their Base64 text.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/AIStru.h"

struct HubPresetCommands {
  // 0x30: i32 id, f32 roll, pitch, yaw, ratio -> addPreset(id, yaw, pitch, roll, ratio).
  static void onAdd(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x31: i32 id -> removePreset(id).
  static void onRemove(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x32: 0, i32 count, then the entries (the first kMaxGimbalPresets of the table).
  static void onQuery(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x33: i32 id: the delayed trigger of that preset.
  static void onTrigger(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x35 / 0x37: f32 roll, pitch, yaw, ratio -> setPresetInit / setPresetLost, persisted.
  static void onSetInit(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onSetLost(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x36 / 0x38: 0, then the entry of preset -1 / -2.
  static void onGetInit(AIStatus& hub, const HubRequest& rq, HubReply& out);
  static void onGetLost(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x3A / 0x3B: any payload: the delayed trigger of preset -1.
  static void onTriggerInit(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x3C: i32 id, i32 length, then exactly length name bytes (0 < length <= 255; a longer
  // name is refused with 254).
  static void onSetName(AIStatus& hub, const HubRequest& rq, HubReply& out);
  // 0x3D: i32 id -> 0, i32 length, the name bytes; or 254 alone when there is no such preset.
  static void onGetName(AIStatus& hub, const HubRequest& rq, HubReply& out);

  // The list as the query reply carries it after its result byte, and as the push (set 3,
  // id 0x34) carries it: i32 count, then one entry per preset, in the table's order, at
  // most kMaxGimbalPresets of them (a warning names what was left out).
  static std::vector<uint8_t> listBytes(const std::unordered_map<int, GimbalPreSet>& table);
  // The 20-byte entry of a preset.
  static void putEntry(std::vector<uint8_t>& out, int id, const GimbalPreSet& p);

  // The hub's gimbal client; throws when the hub has none (the frame answers 254).
  static Gimbal& gimbal(AIStatus& hub);
  // Drops the targets and posts the delayed trigger of preset id (100 ms, then the move) to
  // the preset-trigger slot, in place of a trigger still waiting there.
  static void delayedTrigger(AIStatus& hub, int id);
};
