#pragma once
// Enumeration store: named enumerations (type name -> id <-> name) loaded from one JSON
// file. Format (README, "Runtime configuration files"):
//   { "TASKFUNC": { "TASKFUNC_REID": 5 }, "RESOURCE": { "RESOURCE_NET_INPUT": 262144 } }
// The lookup of a type with its fatal check is in the header library: "EnumStore.h" in
// include/ (fetch_EnumBase).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

class EnumBase {
 public:
  EnumBase(std::string type, std::map<uint64_t, std::string> id2name);

  const std::string& type() const { return _type; }
  // The name of id; for an id without a name, type + "#" + the id in decimal.
  std::string convert(uint64_t id) const;
  // The name of id for logs; an id without a name of its own that is a union of named
  // single-bit ids prints as those names joined by "|"; otherwise as convert.
  std::string print(uint64_t id) const;
  bool contains(uint64_t id) const { return _id2name.count(id) != 0; }
  // The id of a name; false when the name is not in this enumeration.
  bool lookup(const std::string& name, uint64_t* id) const;
  const std::map<uint64_t, std::string>& entries() const { return _id2name; }

 private:
  std::string _type;
  std::map<uint64_t, std::string> _id2name;
  std::unordered_map<std::string, uint64_t> _name2id;
};

class EnumStore {
 public:
  EnumStore() = default;
  // Parses the JSON text of an enumeration file; `source` names it in fatal messages.
  static std::shared_ptr<EnumStore> from_text(const std::string& text, const std::string& source);
  // Reads and parses a file; a missing, unreadable or malformed file is fatal.
  static std::shared_ptr<EnumStore> from_file(const std::string& file);

  std::unordered_map<std::string, std::shared_ptr<EnumBase>> _mapType2EnumBase;
};

// Loads the store from `file` on the first call; later calls return the same store (a
// different file is logged as an error and ignored). An encrypted store is refused
// fatally. `keySlot` is accepted and unused.
std::shared_ptr<EnumStore> singleton_EnumStore(const std::string& file, bool encrypt, int keySlot);
// The loaded store; before any load an empty store (every type lookup then fails).
std::shared_ptr<EnumStore> singleton_EnumStore();
