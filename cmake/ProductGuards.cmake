# Product code (everything that ends up in Pexal and libApp.so) compiles with
# Qt's strict rules: no implicit conversions between char strings and QString
# or QByteArray, where the encoding would be guessed; no QUrl made from a
# QString without saying so; and no `signals`/`slots`/`emit` macros, which clash
# with other libraries' names. Tests, benchmarks and fuzz targets are exempt.
function(pexal_guard_product_code target)
  target_compile_definitions(${target} PRIVATE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_KEYWORDS
  )
endfunction()
