# Turns the introspection XML into a header with one string constant.
file(READ ${XML} content)
file(WRITE ${OUT} "// Generated from com.norv.Ranfel1.xml.\n#pragma once\ninline constexpr const char* kIntrospectionXml = R\"xml(${content})xml\";\n")
