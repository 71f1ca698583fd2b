// A minimal kLv2 host for the adapter's tests: the adapter loaded from the
// built bundle, a URID map, a log that records what it is told, and the
// features a host hands to instantiate. Only the kLv2 tests include it; they
// learn where the bundle is at build time (ZOLV_LV2_DIR).
#pragma once

#include "zolv_host_platform.h"
#include "zolv_lv2_ports.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zolv::test::lv2 {

inline const std::string kBundleDir = std::string(ZOLV_LV2_DIR) + "/" + zolv::lv2::kBundleName + "/";

class UridMap {
public:
  UridMap() : map_{this, &UridMap::mapUri} {}
  UridMap(const UridMap&) = delete;
  UridMap& operator=(const UridMap&) = delete;
  LV2_URID_Map* feature() { return &map_; }
  LV2_URID map(const char* uri) { return map_.map(map_.handle, uri); }

private:
  static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<UridMap*>(handle);
    auto it = std::find(self->uris_.begin(), self->uris_.end(), uri);
    if (it == self->uris_.end()) {
      self->uris_.emplace_back(uri);
      return static_cast<LV2_URID>(self->uris_.size());
    }
    return static_cast<LV2_URID>(it - self->uris_.begin() + 1);
  }
  LV2_URID_Map map_;
  std::vector<std::string> uris_;
};

// The host's log feature: every message the plug-in writes, with its type.
class LogRecorder {
public:
  struct Entry {
    LV2_URID type;
    std::string text;
  };

  LogRecorder() : log_{this, &LogRecorder::print, &LogRecorder::vprint} {}
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;
  LV2_Log_Log* feature() { return &log_; }
  const std::vector<Entry>& entries() const { return entries_; }

private:
  static int print(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(handle, type, format, args);
    va_end(args);
    return n;
  }
  static int vprint(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    static_cast<LogRecorder*>(handle)->entries_.push_back({type, text});
    return n;
  }
  LV2_Log_Log log_;
  std::vector<Entry> entries_;
};

// The features a host hands to instantiate: maxBlockLength 0 offers no
// options feature; a log comes with the URID map that names its types.
class HostFeatures {
public:
  explicit HostFeatures(int32_t maxBlockLength, LogRecorder* log = nullptr)
      : maxBlockLength_(maxBlockLength) {
    if (maxBlockLength_ > 0 || log != nullptr) {
      mapFeature_ = {LV2_URID__map, urids_.feature()};
      list_.push_back(&mapFeature_);
    }
    if (maxBlockLength_ > 0) {
      options_[0] = {LV2_OPTIONS_INSTANCE,
                     0,
                     urids_.map(LV2_BUF_SIZE__maxBlockLength),
                     sizeof maxBlockLength_,
                     urids_.map(LV2_ATOM__Int),
                     &maxBlockLength_};
      options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
      optionsFeature_ = {LV2_OPTIONS__options, options_};
      list_.push_back(&optionsFeature_);
    }
    if (log != nullptr) {
      logFeature_ = {LV2_LOG__log, log->feature()};
      list_.push_back(&logFeature_);
    }
    list_.push_back(nullptr);
  }
  HostFeatures(const HostFeatures&) = delete;
  HostFeatures& operator=(const HostFeatures&) = delete;
  const LV2_Feature* const* list() const { return list_.data(); }
  LV2_URID map(const char* uri) { return urids_.map(uri); }

private:
  int32_t maxBlockLength_;
  UridMap urids_;
  LV2_Options_Option options_[2] = {};
  LV2_Feature mapFeature_{};
  LV2_Feature optionsFeature_{};
  LV2_Feature logFeature_{};
  std::vector<const LV2_Feature*> list_;
};

// The adapter of the built bundle, loaded as a host loads it.
class AdapterLibrary {
public:
  AdapterLibrary() {
    const std::string path = kBundleDir + zolv::lv2::kAdapterFile;
    handle_ = zolv::host::platform::loadModule(path, &error_);
    if (handle_ == nullptr) {
      return;
    }
    entry_ = reinterpret_cast<LV2_Descriptor_Function>(zolv::host::platform::findSymbol(handle_, "lv2_descriptor"));
  }
  ~AdapterLibrary() {
    if (handle_ != nullptr) {
      zolv::host::platform::unloadModule(handle_);
    }
  }
  AdapterLibrary(const AdapterLibrary&) = delete;
  AdapterLibrary& operator=(const AdapterLibrary&) = delete;

  const LV2_Descriptor* descriptor(uint32_t index) const { return entry_ ? entry_(index) : nullptr; }
  const LV2_Descriptor* byChannels(int channels) const { return descriptor(channels == 1 ? 0 : 1); }
  const std::string& error() const { return error_; }

private:
  void* handle_ = nullptr;
  LV2_Descriptor_Function entry_ = nullptr;
  std::string error_;
};

} // namespace zolv::test::lv2
