#pragma once
// Queues an answer on a libmicrohttpd connection. The body is handed over
// without a copy; libmicrohttpd frees it with the response.
#include <microhttpd.h>

#include <string>

namespace zv {

inline MHD_Result MhdAnswer(MHD_Connection* conn, int status, std::string body, const char* contentType,
                            const char* allow = nullptr) {
  auto* owned = new std::string(std::move(body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      owned->size(), owned->data(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  if (!r) {
    delete owned;
    return MHD_NO;
  }
  if (contentType && *contentType) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  if (allow) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result ok = MHD_queue_response(conn, unsigned(status), r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace zv
