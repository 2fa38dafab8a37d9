#pragma once
// Configuration database: a tree of values read as text lists under slash-separated key
// paths ("EnumFile/relativePath"). Back-ends are registered by name and produced from a
// path text: "json" reads a JSON file, "jsonmem" takes the JSON text itself.
//
// Values come back as text: a string as it stands, a boolean as "1"/"0", an integer in
// decimal, a real number in its shortest round-trip form; an array gives its elements in
// order (null elements are skipped, nested arrays and objects as compact JSON text), a
// scalar gives one value, null gives none. A key path that names an object or nothing
// gives the caller's defaults.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DatabaseBase {
 public:
  virtual ~DatabaseBase() = default;

  // Every value under the key path. When the path is missing (or names an object) the
  // defaults come back, unless `required` is set: then a missing path is a fatal error.
  virtual std::vector<std::string> select(const std::string& key, bool required,
                                          const std::vector<std::string>& defaults) const = 0;

  // Where the data came from (file path, or "<memory>"), for messages.
  virtual std::string describe() const = 0;
};

using DatabaseProducer = std::function<std::shared_ptr<DatabaseBase>(const std::string&)>;

// Registers (or replaces) the back-end `name`.
void register_DatabaseProducer(const std::string& name, DatabaseProducer producer);

// The back-end registered under `name`, or an empty function.
DatabaseProducer find_DatabaseProducer(const std::string& name);

// A JSON file. A file that cannot be read or parsed is a fatal error naming the file (and,
// for a parse error, the byte position). An encrypted file (".ep") is refused fatally.
std::shared_ptr<DatabaseBase> produce_DatabaseJson(const std::string& path);
// Shared by the back-ends and the stores: refuses an encrypted file (`encrypted`, or a ".ep"
// file) with a fatal error naming it.
void refuse_encrypted_file(const std::string& path, bool encrypted);

// JSON text held in memory; malformed text is a fatal error naming the position.
std::shared_ptr<DatabaseBase> produce_DatabaseJsonMem(const std::string& text);
