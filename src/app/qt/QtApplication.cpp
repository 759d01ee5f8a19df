#include "app/qt/QtApplication.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>

#include "app/control/ControlServer.h"
#include "app/qt/QtErrorBox.h"

namespace korimo {

int RunFormTest(const TStartSettings& settings, int signalFd,
                const std::function<void(TFormTestView&, TFormTest&)>& started) {
  std::unique_ptr<TFormTest> form;
  try {
    form = MakeFormTest(settings);
  } catch (const std::exception& e) {
    ShowStartupError(e);
    return 1;
  }
  {
    TFormTestView view(*form, signalFd);
    QEventLoop loop;
    bool closed = false;
    view.OnClosed = [&] {
      closed = true;
      loop.quit();
    };
    view.show();
    view.activateWindow();
    // korimo ctl's commands run in this loop, through the hand-off queue.
    std::unique_ptr<TControlServer> control = StartControlServer(*form, settings.Control, stderr);
    if (started) QTimer::singleShot(0, &view, [&view, &form, &started] { started(view, *form); });
    if (!closed) loop.exec();
    // Gone before the window: a command in flight (a /quit) is answered.
    control.reset();
    view.OnClosed = nullptr;
    // The listener closes while the window still shows the chat: posts
    // served during the close sequence still reach ListBox1. The model's
    // destructor retries a close that failed here.
    try {
      form->ServerSocket1().SetActive(false);
    } catch (...) {  // the window's last step lets nothing out: the model's destructor retries
    }
  }
  form.reset();
  return 0;
}

int RunQtFrontEnd(int argc, char** argv, const TStartSettings& settings, int signalFd) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return RunFormTest(settings, signalFd);
}

}  // namespace korimo
