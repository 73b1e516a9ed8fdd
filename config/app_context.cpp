/*
 * Gathers the program's compiled-in settings into one AppContext and runs that work on a separate
 * thread with a stack size of its own. build_app_context_on_thread hands the builder to
 * run_on_configuration_thread, which shares a ThreadJob with the new thread and joins it before
 * reading the outcome. Failures to create the thread come back as a Result, while a fault inside
 * the builder ends the process.
 */
#include "config/app_context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "config/embedded_data.hpp"
#include "config/window_icon.hpp"
#include "support/fatal.hpp"
#include "support/os_error.hpp"

namespace vaxo {

AppContext generated_app_context(EmbeddedAssetTable assets) {
  // The order below decides only which failure would be met first.
  std::string product_name(kProductName);
  std::string version(kVersionText);
  std::string identifier(kIdentifier);
  MainWindowSettings main_window = main_window_settings();
  SecuritySettings security = security_settings();
  std::optional<RgbaImage> icon = load_default_window_icon();
  PackageIdentity package_info = unwrap(package_identity(version));

  AppContext ctx{
      .config = AppConfig{},
      .assets = assets,
      .default_window_icon = std::move(icon),
      .app_icon = std::nullopt,
      .package_info = std::move(package_info),
      .pattern = PagePattern::Brownfield,
  };
  ctx.config.product_name = std::move(product_name);
  ctx.config.version = std::move(version);
  ctx.config.identifier = std::move(identifier);
  ctx.config.app.windows.push_back(std::move(main_window));
  ctx.config.app.security = std::move(security);
  // The context only borrows these two process-wide values, so copies share them and destroying a
  // context leaves them alone.
  ctx.access = &access_table();
  ctx.plugins = &plugin_settings();
  return ctx;
}

namespace {

// Lives on the caller's stack; the join keeps it, and the function behind build, alive until the
// thread has finished with them.
struct ThreadJob {
  const std::function<AppContext()>* build = nullptr;
  std::optional<AppContext> result;
  std::optional<std::string> fault;
};

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void* configuration_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // The name has 15 characters, the most that Linux accepts.
  pthread_setname_np(pthread_self(), kConfigurationThreadName);
  // No exception may leave a thread's start function, and bad_alloc must be caught first because
  // it is also a std::exception.
  try {
    job->result.emplace((*job->build)());
  } catch (const std::bad_alloc&) {
    std::fputs("memory allocation failed while creating the application context\n", stderr);
    std::abort();
  } catch (const std::exception& e) {
    job->fault = e.what();
  } catch (...) {
    job->fault = "unknown fault";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> run_on_configuration_thread(const std::function<AppContext()>& build) {
  ThreadJob job;
  job.build = &build;

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return err("unable to create thread with 8MiB stack: " + os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, kConfigurationThreadStack);
  pthread_t thread{};
  // A refused stack size skips the creation, and the attributes are destroyed on both paths before
  // rc is examined.
  if (rc == 0) rc = pthread_create(&thread, &attr, configuration_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);

  if (job.fault || !job.result) {
    fatal_exit("the generated application context failed during creation: " + one_line(job.fault.value_or("no value")),
               101);
  }
  return std::move(*job.result);
}

Result<AppContext> build_app_context_on_thread() {
  return run_on_configuration_thread([] { return generated_app_context(compiled_in_assets()); });
}

}  // namespace vaxo
