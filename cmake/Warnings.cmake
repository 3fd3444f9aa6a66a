function(zorvane_warnings target)
  # g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
  # the frame's own operator delete) for a mismatched allocation wherever a
  # coroutine is written, in every build: the warning is off for the whole tree.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-mismatched-new-delete)
  if(ZORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZORVANE_SANITIZE)
    # g++ 12 at -O1 with the sanitizers reports this one falsely inside the
    # coroutine machinery of asio (moves out of coroutine results); the release
    # build keeps it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

if(ZORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
