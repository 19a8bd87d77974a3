// The application handle: managed state, main-thread work and the runtime's pools.
#include "desktop/app.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

struct Counter {
    int value;
};

TEST(AppHandle, ManagedStateKeepsTheFirstValueOfEachType) {
    auto app = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->state<Counter>(), nullptr);
    auto first = (*app)->manage(std::make_shared<Counter>(Counter{1}));
    auto second = (*app)->manage(std::make_shared<Counter>(Counter{2}));
    EXPECT_EQ(first->value, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ((*app)->state<Counter>()->value, 1);
    (*app)->manage(std::make_shared<std::string>("other type"));
    EXPECT_EQ(*(*app)->state<std::string>(), "other type");
}

TEST(AppHandle, WorkPostedFromTheRuntimeRunsOnTheMainThreadInOrder) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    auto main_thread = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_main = true;
    std::thread::id task_thread, blocking_thread;
    int status = app->run([&] {
        app->spawn([&] {
            task_thread = std::this_thread::get_id();
            for (int i = 0; i < 5; ++i)
                app->post_to_main([&, i] {
                    all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
                    order.push_back(i);
                });
            app->spawn_blocking([&] {
                blocking_thread = std::this_thread::get_id();
                // Quit through the same queue, so the loop cannot stop before the posted work ran.
                app->post_to_main([&] { app->quit(7); });
            });
        });
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(all_on_main);
    EXPECT_NE(task_thread, main_thread);
    EXPECT_NE(blocking_thread, main_thread);
}

TEST(AppHandle, AQuitAskedByTheReadyStepEndsTheLoopWithItsStatus) {
    auto created = desktop::App::create(desktop::Context{});
    ASSERT_TRUE(created) << created.error();
    auto app = *created;
    // The ready step runs inside the loop: the quit it asks for is not lost before the loop starts.
    bool ran_in_loop = false;
    EXPECT_EQ(app->run([&] {
        ran_in_loop = g_main_depth() > 0;
        app->quit(3);
    }),
              3);
    EXPECT_TRUE(ran_in_loop);
    // From another thread, before the loop has started.
    std::thread([&] { app->quit(4); }).join();
    EXPECT_EQ(app->run(nullptr), 4);
}

} // namespace
