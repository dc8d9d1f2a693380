#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numbra/shell/refresh_worker.h"

using namespace numbra::shell;

namespace {

// Counts the worker's wake-ups and lets the test wait for the next one.
struct Bell {
  std::mutex mutex;
  std::condition_variable rung;
  int rings = 0;
  void ring() {
    std::lock_guard lock(mutex);
    ++rings;
    rung.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    rung.wait(lock, [&] { return rings >= n; });
  }
};

RefreshRequest request_for(std::string body) {
  RefreshRequest q(QT_REFRESH);
  q.body = std::move(body);
  q.fields = {"曲", "G", "4/4", "90"};
  q.zoom = zoom_of("适应宽度");
  return q;
}

void wait_idle(const RefreshWorker& worker) {
  while (worker.busy()) std::this_thread::yield();
}

// The next result that lands: a wake-up whose result was dropped by a later request
// leaves nothing to take, so wait for the one after it.
LandedRefresh next_landed(Bell& bell, RefreshWorker& worker) {
  for (int n = 1;; ++n) {
    bell.wait_for(n);
    if (std::optional<LandedRefresh> landed = worker.take()) return std::move(*landed);
  }
}

}  // namespace

TEST(refresh_worker, a_result_lands_as_the_same_refresh_on_the_window_thread_would_make_it) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  EXPECT_FALSE(worker.take());
  const RefreshRequest q = request_for("1 2 3 4 | 5 6 7\n");
  worker.submit(q);
  EXPECT_TRUE(worker.busy());
  bell.wait_for(1);
  std::optional<LandedRefresh> landed = worker.take();
  ASSERT_TRUE(landed);
  EXPECT_FALSE(worker.busy());
  EXPECT_FALSE(worker.take()) << "a result is taken once";
  const PreviewRefresh here = refresh_preview(q.body, q.fields, q.settings, zoom_label(q.zoom), q.style);
  EXPECT_EQ(landed->request.body, q.body);
  EXPECT_EQ(landed->result.kind, PreviewRefresh::Rendered);
  EXPECT_EQ(landed->result.status, here.status);
  EXPECT_EQ(landed->result.hits.size(), here.hits.size());
  ASSERT_EQ(landed->result.pages.size(), here.pages.size());
  EXPECT_EQ(landed->result.pages[0].rgb_bytes(), here.pages[0].rgb_bytes());
  // The hits point into the parse that travels with them.
  ASSERT_FALSE(landed->result.hits.empty());
  EXPECT_EQ(landed->result.hits[0].note, landed->result.parse.parsed->lines[0][0].notes[0].get());
}

TEST(refresh_worker, a_play_plan_asked_for_lands_with_its_score) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  RefreshRequest q = request_for("1 2 3 4 | 5 6 7\n");
  worker.submit(q);
  LandedRefresh plain = next_landed(bell, worker);
  EXPECT_FALSE(plain.result.play_plan) << "built only when asked";
  q.play_plan = true;
  q.fields.bpm = "120";
  worker.submit(q);
  LandedRefresh landed = next_landed(bell, worker);
  ASSERT_TRUE(landed.result.play_plan);
  const numbra::app::ScorePlayPlan here = numbra::app::build_play_plan(
      *landed.result.parse.parsed, {"G", "4/4", "diatonic", std::string("120")});
  EXPECT_EQ(landed.result.play_plan->bpm, 120);
  EXPECT_EQ(landed.result.play_plan->key, here.key);
  ASSERT_EQ(landed.result.play_plan->events.size(), here.events.size());
  EXPECT_DOUBLE_EQ(landed.result.play_plan->seconds, here.seconds);
  // A score that rendered nothing has no plan to play.
  q.body = "# 只有注释\n";
  worker.submit(q);
  EXPECT_FALSE(next_landed(bell, worker).result.play_plan);
}

TEST(refresh_worker, what_a_request_retires_is_freed_on_the_worker_thread) {
  // Records the thread it is freed on.
  struct Witness {
    std::thread::id* freed_on;
    ~Witness() { *freed_on = std::this_thread::get_id(); }
  };
  std::thread::id freed_on;
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  RefreshRequest q = request_for("1 2 3 4 | 5 6 7\n");
  q.retired.push_back(std::make_shared<const Witness>(&freed_on));
  worker.submit(std::move(q));
  LandedRefresh landed = next_landed(bell, worker);
  EXPECT_TRUE(landed.request.retired.empty()) << "nothing to free comes back";
  EXPECT_NE(freed_on, std::thread::id());
  EXPECT_NE(freed_on, std::this_thread::get_id());

  // What a refresh on the window's thread replaced, and what a cancel drops (the waiting
  // request's retired parse, a result not taken), go to the worker too.
  struct Signal {
    std::promise<std::thread::id>* freed;
    ~Signal() { freed->set_value(std::this_thread::get_id()); }
  };
  std::promise<std::thread::id> retired, dropped, unread;
  // Handed over whole: a copy left here (an initializer list's) could be the last to go.
  std::vector<std::shared_ptr<const void>> replaced;
  replaced.push_back(std::make_shared<const Signal>(&retired));
  worker.retire(std::move(replaced));
  RefreshRequest waiting = request_for("5 6 7 1 |\n");
  waiting.retired.push_back(std::make_shared<const Signal>(&dropped));
  worker.submit(request_for("1 |\n"));
  worker.submit(std::move(waiting));
  worker.cancel();
  RefreshRequest untaken = request_for("3 3 |\n");
  untaken.retired.push_back(std::make_shared<const Signal>(&unread));
  worker.submit(std::move(untaken));
  for (std::promise<std::thread::id>* p : {&retired, &dropped, &unread}) {
    std::future<std::thread::id> on = p->get_future();
    ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
  }
}

TEST(refresh_worker, only_the_newest_request_lands) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  std::string body;
  for (int i = 0; i < 40; ++i) {
    body += "1 2 3 4 | ";
    worker.submit(request_for(body + "\n"));
  }
  EXPECT_EQ(next_landed(bell, worker).request.body, body + "\n");
  wait_idle(worker);
  EXPECT_FALSE(worker.take()) << "nothing older lands after the newest";
}

TEST(refresh_worker, a_cancel_drops_the_waiting_request_and_the_one_in_hand) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  std::string body;
  for (int i = 0; i < 200; ++i) body += "1 2 3 4 | 5 6 7 1' |\n";
  worker.submit(request_for(body));
  worker.submit(request_for(body + "5\n"));
  worker.cancel();
  wait_idle(worker);
  EXPECT_FALSE(worker.take());
  // A later request is answered as usual.
  worker.submit(request_for("1\n"));
  EXPECT_EQ(next_landed(bell, worker).request.body, "1\n");
}

TEST(refresh_worker, going_away_while_a_refresh_runs_waits_for_it) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "1 2 3 4 | 5 6 7 1' |\n";
  RefreshWorker worker;
  worker.submit(request_for(body));
  worker.submit(request_for(body + "1\n"));
}

// A request with the rows in view lands with those rows painted, in whole bands.
TEST(refresh_worker, the_rows_in_view_land_painted) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  std::string body;
  for (int i = 0; i < 40; ++i) body += "1 2 3 4 | 5 6 7 1' |\n";
  RefreshRequest q = request_for(body);
  q.style.record_pages = true;
  q.prepaint = PrepaintHint{0, 600, 1500, 512};
  worker.submit(q);
  const LandedRefresh landed = next_landed(bell, worker);
  ASSERT_EQ(landed.result.recorded.size(), 1u);
  ASSERT_EQ(landed.bands.size(), 2u);
  const numbra::imaging::StripImage& page = *landed.result.recorded[0];
  for (std::size_t i = 0; i < 2; ++i) {
    const numbra::imaging::StripImage::Band& band = landed.bands[i];
    EXPECT_EQ(band.first, 512 * int(i + 1));
    EXPECT_EQ(band.count, 512);
    const numbra::imaging::StripImage::Band again = page.paint_rows(band.first, 512);
    EXPECT_EQ(band.window.rgb_bytes(), again.window.rgb_bytes());
  }
  // Drawn pages, or a page the result does not have, paint nothing ahead.
  q.style.record_pages = false;
  EXPECT_TRUE(prepaint_bands(refresh_preview(body, q.fields, q.settings, zoom_label(q.zoom), q.style), *q.prepaint).empty());
  q.style.record_pages = true;
  EXPECT_TRUE(prepaint_bands(refresh_preview(body, q.fields, q.settings, zoom_label(q.zoom), q.style), {3, 0, 100, 512}).empty());
}

// A view that scales in its own way gets the rows in view made by its scaler, in strips; a
// refresh of the same page takes every strip from the view before instead of scaling again.
TEST(refresh_worker, the_rows_in_view_land_made_by_the_views_own_scaler) {
  Bell bell;
  RefreshWorker worker([&] { bell.ring(); });
  std::string body;
  for (int i = 0; i < 40; ++i) body += "1 2 3 4 | 5 6 7 1' |\n";
  RefreshRequest q = request_for(body);
  q.style.record_pages = true;
  const PreviewRefresh alone = refresh_preview(body, q.fields, q.settings, zoom_label(q.zoom), q.style);
  ASSERT_EQ(alone.recorded.size(), 1u);
  const int w = alone.recorded[0]->width(), h = alone.recorded[0]->height();
  ASSERT_GT(h, 1000);
  // A scaler at 1:1 that copies the band's rows: what lands is the page's own rows.
  std::atomic<int> scaled{0};
  auto scaler = std::make_shared<RowScaler>();
  scaler->source_rows = [](int a, int b) { return std::pair{a, b}; };
  scaler->scale = [&](const numbra::imaging::StripImage::Band& band, int a, int b) {
    ++scaled;
    numbra::imaging::Canvas out(band.window.width(), b - a, numbra::imaging::Rgb{});
    out.paste_rows(band.window, band.skip + (a - band.first), 0, b - a);
    return out;
  };
  PrepaintHint hint{0, 300, 900, 512};
  hint.page_w = w, hint.page_h = h, hint.shown_w = w, hint.shown_h = h;
  hint.scaler = scaler;
  hint.shown_rows = {300, 900};
  q.prepaint = hint;
  worker.submit(q);
  const LandedRefresh first = next_landed(bell, worker);
  ASSERT_EQ(first.scaled.size(), 1u);
  const ScaledBand& band = first.scaled[0];
  EXPECT_LE(band.valid.first, 300);
  EXPECT_GE(band.valid.second, 900);
  EXPECT_EQ(first.strips_painted, scaled.load());
  const numbra::imaging::StripImage::Band page = alone.recorded[0]->paint_rows(band.top, band.tile.height());
  numbra::imaging::Canvas expected(w, band.tile.height(), numbra::imaging::Rgb{});
  expected.paste_rows(page.window, page.skip, 0, band.tile.height());
  EXPECT_EQ(band.tile.rgb_bytes(), expected.rgb_bytes());
  // The same page again: nothing is scaled, every strip is kept.
  scaled = 0;
  worker.submit(q);
  const LandedRefresh again = next_landed(bell, worker);
  EXPECT_EQ(scaled.load(), 0);
  EXPECT_EQ(again.strips_painted, 0);
  EXPECT_EQ(again.strips_kept, first.strips_painted);
  // Another page size: the rows land as bands at full size, for the view to scale itself.
  q.prepaint->page_h = h + 1;
  worker.submit(q);
  const LandedRefresh other = next_landed(bell, worker);
  EXPECT_TRUE(other.scaled.empty());
  EXPECT_FALSE(other.bands.empty());
}
