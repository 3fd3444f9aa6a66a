function(zorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZORVANE_SANITIZE)
    # g++ 12 at -O1 with the sanitizers reports these two falsely inside the
    # coroutine machinery of asio (frames from its own operator new, moves out
    # of coroutine results); the release build keeps them.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
endfunction()

if(ZORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
