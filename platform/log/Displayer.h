#pragma once
// The display sink: a viewer's feed of intermediate records (score-map votes, face points)
// that code may hand to it while it runs. On this machine there is no viewer; the sink keeps
// a copy of every record pushed to it, in order, for whoever inspects it. Nothing sets a
// sink by default: holders keep a null handle and skip their pushes. Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <vector>

class Displayer {
 public:
  // Keeps a copy of the record.
  template <typename Record>
  void push(const Record& record) {
    auto copy = std::make_shared<const Record>(record);
    std::lock_guard<std::mutex> lk(_mutex);
    _records.push_back({std::type_index(typeid(Record)), std::move(copy)});
  }

  // Copies of the records of one type, oldest first.
  template <typename Record>
  std::vector<Record> recorded() const {
    std::vector<Record> out;
    std::lock_guard<std::mutex> lk(_mutex);
    for (const auto& e : _records) {
      if (e.type == std::type_index(typeid(Record))) out.push_back(*static_cast<const Record*>(e.record.get()));
    }
    return out;
  }

  // Records of every type so far.
  size_t size() const {
    std::lock_guard<std::mutex> lk(_mutex);
    return _records.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(_mutex);
    _records.clear();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<const void> record;
  };
  mutable std::mutex _mutex;
  std::vector<Entry> _records;
};
