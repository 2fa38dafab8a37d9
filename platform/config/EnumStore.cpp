/*
 * Turns a JSON object of types into two-way tables between ids and names, and holds one such store
 * for the process. Text or a file is parsed, each type is checked and becomes an EnumBase, and the
 * first load fills a slot that later calls read. A bad entry ends the process during loading, so a
 * store built here has unique, non-negative ids within each type.
 */
#include "platform/config/EnumStore.h"

#include <glog/logging.h>

#include "platform/config/JsonText.h"
#include "platform/config/StoreSlot.h"

EnumBase::EnumBase(std::string type, std::map<uint64_t, std::string> id2name)
    : _type(std::move(type)), _id2name(std::move(id2name)) {
  // If two ids share a name, emplace keeps the first one, which is the smallest id because the map
  // runs in ascending order.
  for (const auto& entry : _id2name) _name2id.emplace(entry.second, entry.first);
}

std::string EnumBase::convert(uint64_t id) const {
  auto it = _id2name.find(id);
  if (it != _id2name.end()) return it->second;
  return _type + "#" + std::to_string(id);
}

std::string EnumBase::print(uint64_t id) const {
  // Zero has no bits to split and would come out of the loop as empty text, so it goes to
  // convert().
  if (contains(id) || id == 0) return convert(id);
  std::string text;
  uint64_t rest = id;
  for (int bit = 0; bit < 64 && rest != 0; ++bit) {
    const uint64_t mask = uint64_t(1) << bit;
    if ((rest & mask) == 0) continue;
    auto it = _id2name.find(mask);
    // One unnamed bit gives up the whole split: with names for 2 and 4 only, 6 prints as the two
    // names joined, but 7 prints as the type, "#" and 7.
    if (it == _id2name.end()) return convert(id);
    if (!text.empty()) text += "|";
    text += it->second;
    rest &= ~mask;
  }
  return text;
}

bool EnumBase::lookup(const std::string& name, uint64_t* id) const {
  auto it = _name2id.find(name);
  if (it == _name2id.end()) return false;
  if (id != nullptr) *id = it->second;
  return true;
}

namespace {

std::shared_ptr<EnumStore> build_enum_store(const nlohmann::json& root, const std::string& source) {
  CHECK(root.is_object()) << source << ": an enumeration file holds one JSON object of types";
  auto store = std::make_shared<EnumStore>();
  for (auto type = root.begin(); type != root.end(); ++type) {
    CHECK(type.value().is_object())
        << source << ": enumeration " << type.key() << " must be an object of name: id";
    std::map<uint64_t, std::string> id2name;
    for (auto entry = type.value().begin(); entry != type.value().end(); ++entry) {
      CHECK(entry.value().is_number_unsigned() ||
            (entry.value().is_number_integer() && entry.value().get<int64_t>() >= 0))
          << source << ": " << type.key() << "/" << entry.key()
          << " must be a non-negative integer, not " << entry.value().dump();
      const uint64_t id = entry.value().get<uint64_t>();
      // On a repeated id emplace leaves the earlier entry in place, so the message can name both
      // holders.
      auto inserted = id2name.emplace(id, entry.key());
      CHECK(inserted.second) << source << ": " << type.key() << " gives the id " << id
                             << " to both " << inserted.first->second << " and " << entry.key();
    }
    store->_mapType2EnumBase[type.key()] = std::make_shared<EnumBase>(type.key(), std::move(id2name));
  }
  return store;
}

}  // namespace

std::shared_ptr<EnumStore> EnumStore::from_text(const std::string& text, const std::string& source) {
  return build_enum_store(parse_json_text(text, source), source);
}

std::shared_ptr<EnumStore> EnumStore::from_file(const std::string& file) {
  return build_enum_store(parse_json_file(file), file);
}

namespace {
StoreSlot<EnumStore>& enum_slot() {
  static StoreSlot<EnumStore> slot("enumeration store");
  return slot;
}
}  // namespace

std::shared_ptr<EnumStore> singleton_EnumStore(const std::string& file, bool encrypt, int keySlot) {
  (void)keySlot;
  return enum_slot().load(file, encrypt, &EnumStore::from_file);
}

std::shared_ptr<EnumStore> singleton_EnumStore() {
  if (auto store = enum_slot().get()) return store;
  // A handle taken from here stays empty after a later load, so callers that may run early should
  // ask again.
  static const std::shared_ptr<EnumStore> empty = std::make_shared<EnumStore>();
  return empty;
}
