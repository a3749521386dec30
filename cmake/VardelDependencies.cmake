# Header-only libraries from Debian serve both builds. The cross build must never
# see /usr/include itself, so it gets a private folder of links to just these.
set(VARDEL_HEADER_LIBS nlohmann asio asio.hpp spdlog fmt CLI boost)
set(VARDEL_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${VARDEL_THIRD_PARTY_INCLUDE})
foreach(entry IN LISTS VARDEL_HEADER_LIBS)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "missing /usr/include/${entry}: install the Debian -dev package that provides it")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${VARDEL_THIRD_PARTY_INCLUDE}/${entry} SYMBOLIC)
endforeach()

add_library(vardel_third_party INTERFACE)
target_include_directories(vardel_third_party SYSTEM INTERFACE ${VARDEL_THIRD_PARTY_INCLUDE})
target_compile_definitions(vardel_third_party INTERFACE
  FMT_HEADER_ONLY=1 SPDLOG_FMT_EXTERNAL=1 ASIO_STANDALONE=1 ASIO_NO_DEPRECATED=1)
if(WIN32)
  target_compile_definitions(vardel_third_party INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(vardel_third_party INTERFACE ws2_32 mswsock)
endif()

find_package(Threads REQUIRED)
target_link_libraries(vardel_third_party INTERFACE Threads::Threads)

# Common warnings and the repository root as include root ("store/records.hpp").
add_library(vardel_options INTERFACE)
# The project's version, written once in project(VERSION), for the program's own code.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.hpp.in ${CMAKE_BINARY_DIR}/generated/vardel/version.hpp @ONLY)
target_include_directories(vardel_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(vardel_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_compile_features(vardel_options INTERFACE cxx_std_23)

# googletest compiled from Debian's sources with whichever compiler this build uses.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(NOT TARGET gtest)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
