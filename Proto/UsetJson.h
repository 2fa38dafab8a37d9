#pragma once
// The settings file's text, written straight into one string: byte for byte what protobuf's
// JSON printer makes with defaultJsonOptions() (indented by one space a level, every scalar
// printed with its zero value, declared field names as keys, absent sub-messages left out),
// without the tree of the whole document that the printer builds first (a few kilobytes of
// short-lived heap per stored preset).
//
// Fields are read through reflection, so a field added to the schema is printed without a
// change here. Kinds it does not print itself (64-bit integers, doubles, enums, bytes, maps,
// oneofs, the well-known types) make it return false: the caller then uses protobuf's
// printer. A string with anything but printable ASCII is escaped by protobuf itself.
//
//   std::string text;
//   if (!settingsJsonText(settings, &text)) MessageToJsonString(settings, &text, defaultJsonOptions());

#include <google/protobuf/message.h>

#include <string>

// Appends the JSON text of `message` to *out; false (and *out as it was) for a message with a
// field kind it does not print.
bool settingsJsonText(const google::protobuf::Message& message, std::string* out);
