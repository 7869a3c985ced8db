// The media library operations are declared by the interface but not built
// in this library version: each answers with an explicit error and sends
// nothing.
#include "service/api/client.h"

namespace service::api {

namespace {
errors::Error NotBuilt(std::string_view op) {
  return errors::Error(std::string(op) + ": 媒体库操作未实现 (not built)");
}
}  // namespace

Result<MediaFileInfo> ClientImpl::GetMediaFile(const Context&, Headers&, const std::string&) {
  return errors::Fail(NotBuilt("GetMediaFile"));
}
Result<MediaFileInfo> ClientImpl::GetMediaFileByURL(const Context&, Headers&, const std::string&) {
  return errors::Fail(NotBuilt("GetMediaFileByURL"));
}
Result<std::vector<MediaFileFullInfo>> ClientImpl::GetAllMediaFilesInDirectory(const Context&, Headers&,
                                                                              const std::string&) {
  return errors::Fail(NotBuilt("GetAllMediaFilesInDirectory"));
}
Result<std::string> ClientImpl::UploadMediaFile(const Context&, Headers&, const std::string&, const std::string&,
                                                const std::string&, std::istream&) {
  return errors::Fail(NotBuilt("UploadMediaFile"));
}
Status ClientImpl::DeleteMediaFile(const Context&, Headers&, const std::string&, bool) {
  return errors::Fail(NotBuilt("DeleteMediaFile"));
}

}  // namespace service::api
