// The VST3 module: its exports and its plug-in factory, written against the
// travesty declarations of the VST3 ABI. The factory names one class, the
// effect for this module's channel layout; its name and version come from
// the effect library shipped beside the module, read when a host first asks
// for the factory.
#include "zolv_vst3_effect.h"
#include "zolv_vst3_layout.h"

#include <travesty/factory.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace zolv::vst3 {
namespace {

// The factory's strings are all UTF-16 for IPluginFactory3.
constexpr int32_t kFactoryUnicode = 1 << 4;
constexpr int32_t kManyInstances = 0x7FFFFFFF;

class Factory {
public:
  Factory() {
    module_.effectPath = plugin::effectPathBeside(reinterpret_cast<const void*>(&Factory::create));
    std::string error;
    described_ = plugin::describeEffect(module_.effectPath, &module_.effect, &error);
    if (!described_) {
      std::fprintf(stderr, "%s: cannot use the effect %s: %s; the module offers no plug-in\n", kModuleFile,
                   module_.effectPath.c_str(), error.c_str());
      return;
    }
    name_ = module_.effect.name + kNameSuffix;
    version_ = plugin::versionText(module_.effect.version);
  }

  // Main thread: the module's factory, one reference more; made when none
  // is alive.
  static v3_plugin_factory** acquire() {
    std::lock_guard<std::mutex> lock(mutex());
    if (current() == nullptr) {
      current() = new (std::nothrow) Factory();
      if (current() == nullptr) {
        return nullptr;
      }
    } else {
      current()->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    return reinterpret_cast<v3_plugin_factory**>(&current()->face_);
  }

private:
  // What the host holds: the address of a Face, whose first word points at
  // the table of functions.
  struct Face {
    const v3_plugin_factory_cpp* table;
    Factory* owner;
  };

  static Factory* self(void* face) { return static_cast<Face*>(face)->owner; }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Factory*& current() {
    static Factory* factory = nullptr;
    return factory;
  }

  bool known(int32_t index) const { return described_ && index == 0; }

  // ---- FUnknown ----

  static v3_result V3_API queryInterface(void* face, const v3_tuid iid, void** object) {
    if (object == nullptr) {
      return V3_INVALID_ARG;
    }
    *object = nullptr;
    if (iid == nullptr ||
        !(v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_factory_iid) ||
          v3_tuid_match(iid, v3_plugin_factory_2_iid) || v3_tuid_match(iid, v3_plugin_factory_3_iid))) {
      return V3_NO_INTERFACE;
    }
    self(face)->refs_.fetch_add(1, std::memory_order_relaxed);
    *object = face;
    return V3_OK;
  }
  static uint32_t V3_API addRef(void* face) {
    return self(face)->refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // The last reference takes the factory; effects made by it keep their own
  // copy of what it read.
  static uint32_t V3_API unref(void* face) {
    std::lock_guard<std::mutex> lock(mutex());
    Factory* me = self(face);
    const uint32_t left = me->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      if (current() == me) {
        current() = nullptr;
      }
      delete me;
    }
    return left;
  }

  // ---- IPluginFactory ----

  static v3_result V3_API factoryInfo(void*, v3_factory_info* info) {
    if (info == nullptr) {
      return V3_INVALID_ARG;
    }
    *info = v3_factory_info{};
    copyText(info->vendor, sizeof info->vendor, kVendor);
    info->flags = kFactoryUnicode;
    return V3_OK;
  }

  static int32_t V3_API classCount(void* face) { return self(face)->described_ ? 1 : 0; }

  static v3_result V3_API classInfo(void* face, int32_t index, v3_class_info* info) {
    const Factory* me = self(face);
    if (info == nullptr || !me->known(index)) {
      return V3_INVALID_ARG;
    }
    *info = v3_class_info{};
    std::memcpy(info->class_id, kClassId, sizeof(v3_tuid));
    info->cardinality = kManyInstances;
    copyText(info->category, sizeof info->category, kCategory);
    copyText(info->name, sizeof info->name, me->name_.c_str());
    return V3_OK;
  }

  static v3_result V3_API create(void* face, const v3_tuid classId, const v3_tuid iid, void** instance) {
    const Factory* me = self(face);
    if (instance == nullptr) {
      return V3_INVALID_ARG;
    }
    *instance = nullptr;
    if (classId == nullptr || iid == nullptr || !me->described_ || !v3_tuid_match(classId, kClassId)) {
      return V3_NO_INTERFACE;
    }
    return createEffect(me->module_, iid, instance);
  }

  // ---- IPluginFactory2 ----

  // Class flags 0: the component and its controller are one object, which
  // cannot be split across processes or machines.
  static v3_result V3_API classInfo2(void* face, int32_t index, v3_class_info_2* info) {
    const Factory* me = self(face);
    if (info == nullptr || !me->known(index)) {
      return V3_INVALID_ARG;
    }
    *info = v3_class_info_2{};
    std::memcpy(info->class_id, kClassId, sizeof(v3_tuid));
    info->cardinality = kManyInstances;
    copyText(info->category, sizeof info->category, kCategory);
    copyText(info->name, sizeof info->name, me->name_.c_str());
    info->class_flags = 0;
    copyText(info->sub_categories, sizeof info->sub_categories, kSubCategories);
    copyText(info->vendor, sizeof info->vendor, kVendor);
    copyText(info->version, sizeof info->version, me->version_.c_str());
    copyText(info->sdk_version, sizeof info->sdk_version, kSdkVersion);
    return V3_OK;
  }

  // ---- IPluginFactory3 ----

  static v3_result V3_API classInfoUtf16(void* face, int32_t index, v3_class_info_3* info) {
    const Factory* me = self(face);
    if (info == nullptr || !me->known(index)) {
      return V3_INVALID_ARG;
    }
    *info = v3_class_info_3{};
    std::memcpy(info->class_id, kClassId, sizeof(v3_tuid));
    info->cardinality = kManyInstances;
    copyText(info->category, sizeof info->category, kCategory);
    copyText(info->name, 64, me->name_.c_str());
    info->class_flags = 0;
    copyText(info->sub_categories, sizeof info->sub_categories, kSubCategories);
    copyText(info->vendor, 64, kVendor);
    copyText(info->version, 64, me->version_.c_str());
    copyText(info->sdk_version, 64, kSdkVersion);
    return V3_OK;
  }

  // The plug-in asks its host for nothing.
  static v3_result V3_API setHostContext(void*, v3_funknown**) { return V3_OK; }

  static const v3_plugin_factory_cpp kTable;

  Face face_{&kTable, this};
  std::atomic<uint32_t> refs_{1};
  ModuleInfo module_;
  bool described_ = false;
  std::string name_;
  std::string version_;
};

const v3_plugin_factory_cpp Factory::kTable = [] {
  v3_plugin_factory_cpp t{};
  t.query_interface = &Factory::queryInterface;
  t.ref = &Factory::addRef;
  t.unref = &Factory::unref;
  t.v1.get_factory_info = &Factory::factoryInfo;
  t.v1.num_classes = &Factory::classCount;
  t.v1.get_class_info = &Factory::classInfo;
  t.v1.create_instance = &Factory::create;
  t.v2.get_class_info_2 = &Factory::classInfo2;
  t.v3.get_class_info_utf16 = &Factory::classInfoUtf16;
  t.v3.set_host_context = &Factory::setHostContext;
  return t;
}();

} // namespace
} // namespace zolv::vst3

// The module's exports, called by the host on its main thread. Each
// platform's export list (zolv_vst3.map, zolv_vst3.def) lets out the factory
// and the pair of entry points its hosts call: ModuleEntry and ModuleExit on
// Linux, InitDll and ExitDll on Windows.
extern "C" {

__attribute__((visibility("default"))) v3_plugin_factory** GetPluginFactory() {
  try {
    return zolv::vst3::Factory::acquire();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: no factory: %s\n", zolv::vst3::kModuleFile, e.what());
  }
  return nullptr;
}

// Nothing to set up or tear down beyond the factory, which goes with its
// last reference.
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  return true;
}
__attribute__((visibility("default"))) bool ModuleExit() {
  return true;
}
__attribute__((visibility("default"))) bool InitDll() {
  return true;
}
__attribute__((visibility("default"))) bool ExitDll() {
  return true;
}
}
