// The join card in the window: the addresses browsers can use, and the QR
// code of the one the operator picks, drawn large enough to be scanned
// from a projected screen across a room (JoinCard.h has the rules).
//
// Children, by object name: "JoinTitle" (the title), "JoinAddresses" (the
// list; the first row is picked at start), "JoinQrCode" (the code of the
// picked address, its quiet zone white), "JoinNoNetwork" (shown instead of
// the list and the code when no interface offers an address).
//
// Thread contract: main thread only.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "app/model/JoinCard.h"

class QLabel;
class QListWidget;

namespace korimo {

class TQrCodeView;

class TJoinCardView : public QWidget {
 public:
  // Addresses for `port`, from the hosts `hosts` lists (now, and at each
  // RefreshAddresses).
  explicit TJoinCardView(int port, TJoinHostSource hosts = MachineJoinHosts, QWidget* parent = nullptr);

  // The listener's port after Update: the addresses and the code follow it.
  void SetPort(int port);
  // Lists the interfaces again; the picked host stays picked while it is
  // offered, else the first is.
  void RefreshAddresses();

  // The address the code shows; "" when there is none.
  std::string ChosenAddress() const;

 private:
  void ShowAddresses(int pick);
  void ShowCode();

  TJoinHostSource Hosts;
  int Port;
  std::vector<std::string> Offered;
  QLabel* Title = nullptr;
  QListWidget* List = nullptr;
  TQrCodeView* Code = nullptr;
  QLabel* NoNetwork = nullptr;
};

}  // namespace korimo
