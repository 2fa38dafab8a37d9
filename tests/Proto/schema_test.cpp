// The two message schemas: field numbers, types and labels as other builds and peers expect
// them, and the exact bytes of the edge cases that callers depend on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Proto.gen/DataShared.pb.h"
#include "Proto.gen/UserSetting.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Rows stand in declaration order, because expectFields matches them to the descriptor by
// position. The name is a borrowed pointer, so the text behind it must outlive the check; literals
// do, and the built names in UserSettingSchema are held in a vector for that reason.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  bool repeated;
};

constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kI32 = FieldDescriptor::TYPE_INT32;
constexpr auto kU32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kI64 = FieldDescriptor::TYPE_INT64;
constexpr auto kU64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kF = FieldDescriptor::TYPE_FLOAT;
constexpr auto kD = FieldDescriptor::TYPE_DOUBLE;
constexpr auto kStr = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kMsg = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Compares one message with its table by index, so moving a field within the .proto fails here
// even when its number is unchanged. The count and the field checks are non-fatal, which lets one
// run report several differences at once.
void expectFields(const Descriptor* d, const std::vector<FieldRow>& rows) {
  // A fatal assertion in a helper returns from the helper only. The calling test carries on with
  // its next table.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_count(), static_cast<int>(rows.size())) << d->full_name();
  // Bounded by both sizes: after a count mismatch the rows that both sides have are still
  // compared, without reading past either end.
  for (int i = 0; i < static_cast<int>(rows.size()) && i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Names the expected field in failure output. If a field was inserted in the middle, the rows
    // after it fail too, and the first trace shows where the shift began.
    SCOPED_TRACE(d->full_name() + "." + rows[i].name);
    EXPECT_EQ(f->name(), rows[i].name);
    EXPECT_EQ(f->number(), rows[i].number);
    EXPECT_EQ(f->type(), rows[i].type);
    EXPECT_EQ(f->is_repeated(), rows[i].repeated);
    // Only repeated numbers, bools and enums can be packed; strings, bytes and messages cannot, so
    // they are left out. Packing changes the bytes that are written, so a field switched to the
    // unpacked form would fail here although its number and type still match.
    if (f->is_repeated() && f->is_packable()) {
      EXPECT_TRUE(f->is_packed());
    }
  }
}

TEST(DataSharedSchema, FileAndMessageOrder) {
  // The file descriptor is reached through one of its messages; any message declared in the same
  // file would lead to the same object.
  const auto* file = datashared::ReqResMsg::descriptor()->file();
  EXPECT_EQ(file->name(), "DataShared.proto");
  EXPECT_EQ(file->package(), "datashared");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().java_outer_classname(), "DataSharedProto");
  EXPECT_TRUE(file->options().java_multiple_files());
  EXPECT_EQ(file->options().objc_class_prefix(), "DSP");
  // Declaration order is what message_type(i) indexes. A new message has to be entered here at the
  // place it has in the .proto, not just appended.
  const std::vector<std::string> order = {
      "ReqResMsg", "Int64Vec", "Uint64Vec", "BlobShape", "BlobFloat", "BlobDouble",
      "BlobS32", "BlobU32", "BlobBytes", "Residual", "UserInfoInDb", "RoiInfo",
      "ComPointInfo", "EyesNoseInfo", "SceneSegmentMap", "SupEvent", "DisplayInfo",
      "SelectTarget"};
  // Fatal on purpose: the loop below indexes order by the descriptor's count, and a longer
  // descriptor would read past the end of the list.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(order.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]);
}

TEST(DataSharedSchema, FieldTables) {
  using namespace datashared;
  expectFields(ReqResMsg::descriptor(), {{1, "msg_type", kI64, false}, {2, "msg_data", kBytes, false}});
  expectFields(Int64Vec::descriptor(), {{1, "data", kI64, true}});
  expectFields(Uint64Vec::descriptor(), {{1, "data", kU64, true}});
  expectFields(BlobShape::descriptor(), {{1, "dim", kI64, true}});
  // kMsg says only that the field holds some message, not which one. A check on the target type
  // needs its own line, as scenemap has at the end of this test.
  expectFields(BlobFloat::descriptor(), {{1, "shape", kMsg, false}, {2, "data", kF, true}});
  expectFields(BlobDouble::descriptor(), {{1, "shape", kMsg, false}, {2, "data", kD, true}});
  expectFields(BlobS32::descriptor(), {{1, "shape", kMsg, false}, {2, "data", kI32, true}});
  expectFields(BlobU32::descriptor(), {{1, "shape", kMsg, false}, {2, "data", kU32, true}});
  expectFields(BlobBytes::descriptor(), {{1, "shape", kMsg, false}, {2, "data", kBytes, false}});
  expectFields(Residual::descriptor(), {{1, "normal_exit", kBool, false},
                                        {2, "horizontal_not_vertical", kI32, false},
                                        {3, "width", kI32, false},
                                        {4, "height", kI32, false},
                                        {5, "roi_vec_center_as_origin", kI32, true}});
  expectFields(UserInfoInDb::descriptor(), {{1, "user_name", kStr, false},
                                            {2, "face_image", kBytes, false},
                                            {3, "user_mode", kI64, false},
                                            {4, "person_image_id", kStr, false},
                                            {5, "modified_time", kStr, false}});
  expectFields(RoiInfo::descriptor(), {{1, "type", kEnum, false},
                                       {2, "roi", kF, true},
                                       {3, "point", kF, true},
                                       {4, "parameter", kD, false},
                                       {5, "dsec", kStr, false}});
  // Names are compared exactly as declared, case included, so xyPos stays in mixed case although
  // the generated C++ accessors are lower case.
  expectFields(ComPointInfo::descriptor(), {{1, "xyPos", kI32, false}, {2, "xysw", kF, true}});
  expectFields(EyesNoseInfo::descriptor(),
               {{1, "leyes", kF, true}, {2, "reyes", kF, true}, {3, "noses", kF, true}});
  expectFields(SceneSegmentMap::descriptor(), {{1, "size", kU32, false},
                                               {2, "height", kU32, false},
                                               {3, "width", kU32, false},
                                               {4, "depth", kU32, false},
                                               {5, "map", kBytes, false}});
  expectFields(SupEvent::descriptor(), {{1, "name", kStr, false}, {2, "score", kF, false}});
  expectFields(DisplayInfo::descriptor(), {{1, "frame_id", kI64, false},
                                           {2, "title", kStr, false},
                                           {3, "time_point", kD, false},
                                           {4, "time_point_str", kStr, false},
                                           {5, "valid_roi", kF, true},
                                           {6, "roi_vec", kMsg, true},
                                           {7, "com_point_vec", kMsg, true},
                                           {8, "eyenoses", kMsg, false},
                                           {9, "scenemap", kMsg, false},
                                           {10, "supevents", kMsg, true}});
  expectFields(SelectTarget::descriptor(), {{1, "select_mode", kEnum, false},
                                            {2, "is_selecting", kBool, false},
                                            {3, "app_pick_point", kF, true},
                                            {4, "hand_roi", kF, true},
                                            {5, "target_info", kMsg, true}});
  // The row for field 9 would pass with any message type, so the full name pins the one that is
  // meant.
  EXPECT_EQ(DisplayInfo::descriptor()->FindFieldByName("scenemap")->message_type()->full_name(),
            "datashared.SceneSegmentMap");
}

TEST(DataSharedSchema, Enums) {
  using datashared::RoiInfo;
  // The numbers are sparse: 0 to 5, then 1000, then 10001 to 10005. Proto3 requires the first
  // declared value to be 0, which makes DET_PERSON the value read from a message where the type is
  // absent.
  const std::vector<std::pair<int, const char*>> roi = {
      {0, "DET_PERSON"}, {1, "DET_HAND"}, {2, "DET_FACE"}, {3, "DET_HEAD"}, {4, "TRACKER"},
      {5, "MARKED_FACE"}, {1000, "TARGET"}, {10001, "TRACKER_ROI_CROP"}, {10002, "REID_ROI_CROP"},
      {10003, "FACE_ALIGN_ROI_CROP"}, {10004, "FACE_EXTRACT_ROI_CROP"}, {10005, "HAND_POSE_ROI_CROP"}};
  const auto* e = datashared::RoiInfo_RoiType_descriptor();
  ASSERT_EQ(e->value_count(), static_cast<int>(roi.size()));
  // value(i) goes by position, not by number: position 6 holds number 1000. That is why the number
  // is checked as well as the name.
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), roi[i].first);
    EXPECT_EQ(e->value(i)->name(), roi[i].second);
    EXPECT_TRUE(datashared::RoiInfo_RoiType_IsValid(roi[i].first));
  }
  // These sit just outside the declared runs: -1 and 6 around 0 to 5, 999 and 1001 around 1000,
  // 10000 and 10006 around 10001 to 10005. A range test in place of a membership test would let
  // some gap through.
  for (int bad : {-1, 6, 7, 999, 1001, 10000, 10006}) EXPECT_FALSE(datashared::RoiInfo_RoiType_IsValid(bad)) << bad;
  const auto* m = datashared::SelectTarget_Mode_descriptor();
  ASSERT_EQ(m->value_count(), 6);
  // Looked up by number, so the name stays tied to 5 wherever the value is declared.
  EXPECT_EQ(m->FindValueByNumber(5)->name(), "SELECTION_PARENT_PROCESS");
  EXPECT_TRUE(datashared::SelectTarget_Mode_IsValid(5));
  EXPECT_FALSE(datashared::SelectTarget_Mode_IsValid(6));
}

TEST(DataSharedSchema, WireForms) {
  datashared::Residual r;
  // Proto3 leaves out scalars that are zero and lists that are empty, so a default message has no
  // bytes. Zero bytes must therefore parse as a valid message, and a caller cannot tell an empty
  // buffer from a message of zeros.
  EXPECT_EQ(r.SerializeAsString(), "");
  ASSERT_TRUE(r.ParseFromString(""));

  // A negative int32 travels as a ten-byte varint.
  r.set_width(-1);
  // The tag 0x18 is field 3 with wire type 0 (3 * 8 + 0). The value is sign-extended to 64 bits
  // and cut into groups of seven: nine groups of ones give ff, and the one bit left gives 01, so 1
  // + 10 = 11 bytes.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));

  // Packed dims: one length-delimited field; the unpacked form is accepted as well.
  datashared::BlobShape s;
  for (int d : {2, 3, 4}) s.add_dim(d);
  // 0a is field 1 with wire type 2, 03 is the payload length, and 2, 3 and 4 take one byte each.
  // The explicit length passed to std::string keeps the comparison right even for bytes that
  // include a zero.
  EXPECT_EQ(s.SerializeAsString(), std::string("\x0a\x03\x02\x03\x04", 5));
  datashared::BlobShape u;
  // Here the tag 08 (field 1, wire type 0) comes before each value, and the parser appends them in
  // order. Writers that do not pack are thus read to the same three dims.
  ASSERT_TRUE(u.ParseFromString(std::string("\x08\x02\x08\x03\x08\x04", 6)));
  EXPECT_EQ(u.dim_size(), 3);
  EXPECT_EQ(u.dim(2), 4);

  // An undeclared enum number survives a parse and a new serialisation.
  datashared::RoiInfo roi;
  // 08 is field 1 as a varint and 7 lies in the gap after MARKED_FACE. Proto3 enums are open, so
  // code that switches on type() has to expect numbers without a name.
  ASSERT_TRUE(roi.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(roi.type()), 7);
  EXPECT_EQ(roi.SerializeAsString(), std::string("\x08\x07", 2));

  // Unknown fields survive as well.
  datashared::SupEvent ev;
  // After name = "x" comes 78, which is field 15 with wire type 0 (15 * 8 = 120 = 0x78), holding
  // 5. SupEvent declares only fields 1 and 2. Unknown fields are written after the known ones, so
  // the output equals the input only because field 15 already stands last.
  ASSERT_TRUE(ev.ParseFromString(std::string("\x0a\x01x\x78\x05", 5)));
  EXPECT_EQ(ev.name(), "x");
  EXPECT_EQ(ev.SerializeAsString(), std::string("\x0a\x01x\x78\x05", 5));

  // Invalid UTF-8 in a string field fails the parse.
  EXPECT_FALSE(ev.ParseFromString(std::string("\x0a\x01\xff", 3)));
}

TEST(UserSettingSchema, FieldTables) {
  const auto* file = uset::USetting::descriptor()->file();
  EXPECT_EQ(file->name(), "UserSetting.proto");
  EXPECT_EQ(file->package(), "uset");
  // Counts enums declared at file level. Mode-like settings such as ctrl_mode are plain int32
  // fields in the tables below.
  EXPECT_EQ(file->enum_type_count(), 0);
  ASSERT_EQ(file->message_type_count(), 5);
  EXPECT_EQ(file->message_type(0)->name(), "GimbalPreset");
  EXPECT_EQ(file->message_type(1)->name(), "AIFuncSetting");
  EXPECT_EQ(file->message_type(2)->name(), "HpActionSetting");
  EXPECT_EQ(file->message_type(3)->name(), "PitchCheckSetting");
  EXPECT_EQ(file->message_type(4)->name(), "USetting");

  expectFields(uset::GimbalPreset::descriptor(), {{1, "id", kI32, false},
                                                  {2, "pan", kF, false},
                                                  {3, "pitch", kF, false},
                                                  {4, "roll", kF, false},
                                                  {5, "ratio", kF, false},
                                                  {6, "name", kStr, false}});
  // Each entry stands for two fields: the value and a bool named with the suffix _savable. The 25
  // entries make 50 fields, and an entry's index fixes its numbers, so inserting one in the middle
  // would renumber the rest.
  const std::vector<std::pair<const char*, FieldDescriptor::Type>> settings = {
      {"gimbalDefaultHorizontal", kBool}, {"handpose", kBool}, {"autozoom", kBool},
      {"capture", kBool}, {"capsf", kBool}, {"capsa", kBool}, {"speedMode", kI32},
      {"targetType", kStr}, {"pan", kBool}, {"pitch", kBool}, {"gimbalPanLimited", kI32},
      {"xoffset", kF}, {"yoffset", kF}, {"tracking", kBool}, {"mirror", kBool},
      {"autozoom_scale", kF}, {"autozoom_speed", kI32}, {"masterMode", kBool},
      {"masterNames", kStr}, {"blacklistMode", kBool}, {"blacklistNames", kStr},
      {"hp_ts", kBool}, {"hp_zoom", kBool}, {"ctrl_mode", kI32}, {"hp_zratio", kF}};
  std::vector<FieldRow> rows;
  std::vector<std::string> names;  // keeps the c_str()s below alive
  names.reserve(settings.size() * 2);
  for (const auto& s : settings) {
    names.push_back(s.first);
    names.push_back(std::string(s.first) + "_savable");
  }
  // Runs only once names is full. Short strings keep their characters inside the string object, so
  // a c_str() taken while the vector could still reallocate might dangle.
  for (size_t i = 0; i < settings.size(); ++i) {
    // Matches masterNames and blacklistNames, the two lists. The test is case-sensitive, and a new
    // setting with "Names" in it would be expected to be repeated.
    const bool rep = std::string(settings[i].first).find("Names") != std::string::npos;
    // Index i gives number 2i + 1 for the value and 2i + 2 for its flag: handpose, at index 1, is
    // 3 and 4, and hp_zratio, at index 24, is 49 and 50.
    rows.push_back({static_cast<int>(2 * i + 1), names[2 * i].c_str(), settings[i].second, rep});
    rows.push_back({static_cast<int>(2 * i + 2), names[2 * i + 1].c_str(), kBool, false});
  }
  expectFields(uset::AIFuncSetting::descriptor(), rows);
  expectFields(uset::HpActionSetting::descriptor(), {{1, "hp_palm", kI32, false},
                                                     {2, "hp_ok", kI32, false},
                                                     {3, "hp_scissor", kI32, false},
                                                     {4, "hp_l_mirror", kI32, false},
                                                     {5, "hp_iou", kI32, false}});
  expectFields(uset::PitchCheckSetting::descriptor(), {{1, "pitch_max", kF, false},
                                                       {2, "pitch_min", kF, false},
                                                       {3, "keep_seconds", kI32, false}});
  expectFields(uset::USetting::descriptor(), {{1, "version", kU32, false},
                                              {2, "func_set", kMsg, false},
                                              {3, "hpaction_set", kMsg, false},
                                              {4, "gimbal_preset", kMsg, true},
                                              {5, "pitch_checker", kMsg, false},
                                              {6, "gpreset_init", kMsg, false},
                                              {7, "gpreset_lost", kMsg, false}});
  // has_json_name() is true only where the .proto sets the option itself. Without that half of the
  // condition func_set would fail, since its derived JSON name is funcSet.
  for (int i = 0; i < uset::USetting::descriptor()->field_count(); ++i)
    EXPECT_FALSE(uset::USetting::descriptor()->field(i)->has_json_name() &&
                 uset::USetting::descriptor()->field(i)->json_name() !=
                     uset::USetting::descriptor()->field(i)->name());
}

TEST(UserSettingSchema, FreshDocumentIsZero) {
  uset::USetting s;
  EXPECT_EQ(s.version(), 0u);
  EXPECT_FALSE(s.has_func_set());
  EXPECT_FALSE(s.has_gpreset_lost());
  EXPECT_EQ(s.gimbal_preset_size(), 0);
  // Reading through an absent sub-message yields the shared default instance and does not create
  // it. Only the mutable_ accessor below makes func_set present, which is what has_func_set() then
  // reports.
  EXPECT_EQ(s.func_set().hp_zratio(), 0.0f);
  s.mutable_func_set()->set_hp_zratio_savable(true);
  EXPECT_TRUE(s.has_func_set());
  // Field 2 (func_set) holding field 50 (varint, tag 0x190 = 90 03) = 1.
  EXPECT_EQ(s.SerializeAsString(), std::string("\x12\x03\x90\x03\x01", 5));
}

}  // namespace
