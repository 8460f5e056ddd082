# The control-plane HTTPS transport: browser-like TLS, the distrusted-key
# chain rule, and HTTP/2 (nghttp2) or HTTP/1.1 on one connection per request.
# Included from this folder's CMakeLists.txt.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

add_library(lumarin_controlplane STATIC
  controlplane_transport.cpp controlplane_tls.cpp controlplane_chains.cpp h2_exchange.cpp)
target_link_libraries(lumarin_controlplane PUBLIC lumarin_http lumarin_base OpenSSL::SSL
  PRIVATE PkgConfig::NGHTTP2 lumarin_client_hello lumarin_options)

lumarin_test(controlplane_test
  controlplane_transport_test.cpp controlplane_chains_test.cpp h2_exchange_test.cpp
  LIBS lumarin_controlplane PkgConfig::NGHTTP2)
lumarin_fuzz(h2_exchange_fuzz h2_exchange_fuzz.cpp LIBS lumarin_controlplane)
