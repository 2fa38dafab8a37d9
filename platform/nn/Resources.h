#pragma once
// Resources exchanged with networks: a map from the resource identifier (one bit of the
// "RESOURCE" enumeration each) to the resource (the header library's ResourceBase tree:
// BlobSSCImage for image inputs, BlobSSCFloat for float outputs, see ResourceBase.h and
// BlobBase.h in include/).
//
// The runtime's members of those header-library classes (the BlobGeneral constructor,
// reshape and print, the BlobSSCFloat and BlobSSCImage constructors, to_float) are
// defined in platform/nn/BlobRuntime.cpp.

#include <cstdint>
#include <map>
#include <memory>

class ResourceBase;
struct ORVI_MODEL_BLOB_INFO_S;

using ResourceMap = std::map<uint64_t, std::shared_ptr<ResourceBase>>;

// The entries of `resources` whose identifier is one of the bits of `ids`, as a new map
// sharing the resources. A bit of `ids` without an entry is logged as an error and left
// out; a null `resources` gives an empty map.
ResourceMap pick(const std::shared_ptr<ResourceMap>& resources, uint64_t ids);
ResourceMap pick(const ResourceMap& resources, uint64_t ids);

// The blob description of a resource that is a model blob (BlobSSCImage, BlobSSCFloat),
// else null.
std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> blob_info_of(const ResourceBase& resource);

// Hands out the resources a network exchanges for one run, in media memory.
class FrameResourceStore {
 public:
  virtual ~FrameResourceStore() = default;
  // A resource set holding one resource for each bit of `ids` that the store knows (an
  // unknown bit is logged and left out). `readCnt` is written into every resource's
  // read count. Sets are reused: a set that nobody but the store holds any more is
  // handed out again; at most `keep` idle sets are kept, the others freed. A set holds
  // an image resource (BlobSSCImage, whose image is the input in media memory) for an
  // image blob, and a float blob (BlobSSCFloat over media memory) for an output blob.
  virtual std::shared_ptr<ResourceMap> fetch(uint64_t ids, int readCnt, int keep) = 0;
};
