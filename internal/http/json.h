// The one JSON writer of the server. Members are written in the order the
// object holds them (records build their objects in field order; ad-hoc
// answers use Obj(), which sorts members by name). <, > and & inside strings
// are written as \u003c, \u003e and \u0026.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orventa::http {

std::string SerializeJSON(const boost::json::value& v);

// An ad-hoc answer object with its members in alphabetical order.
boost::json::object Obj(std::initializer_list<std::pair<std::string_view, boost::json::value>> members);

}  // namespace orventa::http
