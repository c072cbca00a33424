# Precompiled headers. Much of the compile time of a translation unit here is
# spent parsing the same system headers (Qt's core and network classes,
# Eigen, GoogleTest, the standard library): a test program is one source
# file, so without a shared precompiled header each of them parses them all
# again. Two headers are precompiled once per tree and reused by every target
# whose compile flags they match (GCC uses a precompiled header only when the
# macros it was made with are defined the same way, and -fPIC matches):
#   movira_pch_test  for targets that use GoogleTest and Qt's network module
#   movira_pch       for the other targets that use Qt's network module
# (Clang is as strict.) A target that uses neither keeps its plain compile.
# CMake adds -Winvalid-pch, so with -Werror a header that no longer matches
# its users fails the build instead of silently costing the time again.
# MOVIRA_PCH=OFF turns them off, to see that every source still includes
# what it uses.
option(MOVIRA_PCH "Reuse precompiled system headers across targets" ON)

set(_movira_pch_headers
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <functional>
  <limits> <map> <memory> <optional> <string> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDebug> <QElapsedTimer> <QHostAddress> <QObject> <QPointer>
  <QString> <QStringList> <QTcpServer> <QTcpSocket> <QThread> <QTimer> <QVector>
  <Eigen/Core> <Eigen/Geometry> <Eigen/LU>)

# _movira_usage_closure(<target> <out>): <target> and every target whose
# usage requirements (definitions, options) reach its compile: its link
# libraries, and theirs through INTERFACE_LINK_LIBRARIES, with aliases
# resolved; link-only entries carry no usage requirements and are left out.
function(_movira_usage_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo item)
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item STREQUAL target)
      get_target_property(libs ${item} LINK_LIBRARIES)
    else()
      get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(lib IN LISTS libs)
      if(lib AND NOT lib MATCHES "^\\$<LINK_ONLY:")
        list(APPEND todo ${lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_movira_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _movira_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_movira_resolve name out)
  set(resolved ${name})
  if(TARGET ${name})
    get_target_property(aliased ${name} ALIASED_TARGET)
    if(aliased)
      set(resolved ${aliased})
    endif()
  endif()
  set(${out} ${resolved} PARENT_SCOPE)
endfunction()

# movira_precompiled_headers(): called once every target is defined.
function(movira_precompiled_headers)
  if(NOT MOVIRA_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/movira_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(movira_pch OBJECT ${source})
  add_library(movira_pch_test OBJECT ${source})
  set_target_properties(movira_pch movira_pch_test PROPERTIES AUTOMOC OFF AUTORCC OFF)
  target_link_libraries(movira_pch PRIVATE Qt5::Network Eigen3::Eigen)
  target_precompile_headers(movira_pch PRIVATE ${_movira_pch_headers})
  target_link_libraries(movira_pch_test PRIVATE Qt5::Network Eigen3::Eigen GTest::gtest)
  target_precompile_headers(movira_pch_test PRIVATE ${_movira_pch_headers} <gtest/gtest.h>)

  _movira_resolve(Qt5::Network network)
  _movira_resolve(GTest::gtest gtest)
  _movira_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^movira_pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    _movira_usage_closure(${target} closure)
    if(NOT network IN_LIST closure)
      continue()
    endif()
    if(gtest IN_LIST closure)
      target_precompile_headers(${target} REUSE_FROM movira_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM movira_pch)
    endif()
  endforeach()
endfunction()
