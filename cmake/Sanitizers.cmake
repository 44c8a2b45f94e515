if(COMPOSITEBUS_SANITIZE)
  string(REPLACE ";" "," _san "${COMPOSITEBUS_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  if("undefined" IN_LIST COMPOSITEBUS_SANITIZE)
    # The driver is built without RTTI, which the vptr check needs: code with
    # RTTI that calls into driver classes would not link.
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()
