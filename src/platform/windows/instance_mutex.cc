// The single-instance object: a named mutex in the log-on session's
// namespace ("Local\..."). The system frees it when the holding process
// ends, however it ends.
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace morrow::platform {

struct InstanceMutex::Impl {
  UniqueHandle mutex;
};

InstanceMutex::InstanceMutex() = default;
InstanceMutex::~InstanceMutex() = default;
InstanceMutex::InstanceMutex(InstanceMutex&& o) noexcept = default;
InstanceMutex& InstanceMutex::operator=(InstanceMutex&& o) noexcept = default;

bool InstanceMutex::Held() const { return impl_ && impl_->mutex; }

void InstanceMutex::Close() { impl_.reset(); }

Result<InstanceMutex> createInstanceMutex(std::string_view name, std::string_view) {
  // Made without taking ownership: whoever made it first holds the object
  // for as long as its handle stays open; a later open only learns that it
  // exists.
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, widen(name).c_str()));
  const DWORD code = ::GetLastError();
  if (!mutex) return core::Fail(winError(code, "create mutex", name));
  InstanceMutex m;
  if (code == ERROR_ALREADY_EXISTS) return m;  // another process holds it
  m.impl_ = std::make_unique<InstanceMutex::Impl>(InstanceMutex::Impl{std::move(mutex)});
  return m;
}

}  // namespace morrow::platform
