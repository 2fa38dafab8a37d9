#pragma once
// Names and dumps for log lines of the device link, and the link's checksums.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Buffer.h"

// "REQUEST_NEED_REPLY" for 0x12, "REQUEST_NO_REPLY" for 0x10, "RESPONSE" for 0x13 and 0x11,
// "DECLARE" for the bus declaration, "UNKNOWN(0x..)" otherwise.
std::string getPacketType(int type);
// "CAMERA", "GIMBAL", "AI", "CAR", "APP"; "DEVICE_<n>" otherwise.
std::string getDeviceName(int device);
// "CMDSET_CAMERA" (1), "CMDSET_GIMBAL" (2), "CMDSET_AI" (3), "CMDSET_CAR" (7); "CMDSET_<n>" otherwise.
std::string getCmdSetName(int set);
// The value as "0x" and lower-case hexadecimal digits, at least two: 0x05, 0x1e0.
std::string getHexType(int value);

// Upper-case hexadecimal bytes separated by blanks ("AA 00 0C"); "" for a null or empty buffer.
std::string printBuffer(const std::shared_ptr<Buffer>& buffer);
std::string printBuffer(const void* data, size_t size);

// CRC-8 (poly 0x07, init 0x00, no reflection, xorout 0x00; check value of "123456789": 0xF4).
uint8_t getcrc8(const uint8_t* data, size_t size);
// CRC-16/MODBUS (poly 0x8005 reflected, init 0xFFFF, xorout 0x0000; check value 0x4B37).
uint16_t getcrc16(const uint8_t* data, size_t size);
