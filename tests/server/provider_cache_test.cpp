// The provider cache: open providers by file name, the most recently used kept, the least
// recently used dropped beyond its size, failures never cached.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/models/document.h"
#include "server_support.h"

namespace {

using namespace servertest;

DocSpec sizedDoc(uint32_t width, uint32_t height) {
  DocSpec d;
  d.width = width;
  d.height = height;
  d.bits = 8;
  d.channels = {{"Mono", 0xFFFFFF}};
  return d;
}

TEST(ServerProviderCache, KeepsTheMostRecentlyUsedProviders) {
  tqvtest::TempDir dir;
  const std::string a = dir.file("a.tqv"), b = dir.file("b.tqv"), c = dir.file("c.tqv");
  writeDoc(a, sizedDoc(30, 20));
  writeDoc(b, sizedDoc(40, 20));
  writeDoc(c, sizedDoc(50, 20));

  tqvserver::WebTqvCache cache(2);
  const auto pa = cache.get(a);
  ASSERT_NE(pa, nullptr);
  EXPECT_TRUE(pa->is_open());
  EXPECT_EQ(pa->get_image_metadata()["width"], 30);
  // Built with no settings: the provider defaults, not the shell's.
  EXPECT_EQ(pa->tileSize(), 4096);
  EXPECT_EQ(cache.get(a), pa) << "a cached provider is returned, not opened again";
  EXPECT_EQ(cache.size(), 1u);

  const auto pb = cache.get(b);
  EXPECT_EQ(pb->get_image_metadata()["width"], 40);
  EXPECT_EQ(cache.get(a), pa);  // a is now the most recently used, b the least
  EXPECT_EQ(cache.size(), 2u);

  const auto pc = cache.get(c);
  EXPECT_EQ(pc->get_image_metadata()["width"], 50);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(a), pa) << "a was used more recently than b and stays";
  const auto pb2 = cache.get(b);
  EXPECT_NE(pb2, pb) << "b was dropped and is opened anew";
  EXPECT_EQ(pb2->get_image_metadata()["width"], 40);
  EXPECT_EQ(cache.size(), 2u);
  // Now c was the least recently used one.
  EXPECT_NE(cache.get(c), pc);
  // A dropped provider lives on for whoever still holds it.
  EXPECT_EQ(pb->get_image_metadata()["width"], 40);
}

TEST(ServerProviderCache, AFailedOpenPropagatesAndIsNotCached) {
  tqvtest::TempDir dir;
  const std::string good = dir.file("good.tqv"), notTqv = dir.file("not.tqv");
  writeDoc(good, sizedDoc(30, 20));
  tqvtest::writeFile(notTqv, std::string(4096, 'x'));

  tqvserver::WebTqvCache cache(2);
  const auto p = cache.get(good);
  for (const std::string& path : {notTqv, dir.file("missing.tqv")}) {
    SCOPED_TRACE(path);
    EXPECT_ANY_THROW(cache.get(path));
    EXPECT_EQ(cache.size(), 1u);
  }
  EXPECT_EQ(cache.get(good), p) << "the failures dropped nothing";
  // The file written afterwards opens: nothing of the failure was kept.
  writeDoc(notTqv, sizedDoc(60, 20));
  EXPECT_EQ(cache.get(notTqv)->get_image_metadata()["width"], 60);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
