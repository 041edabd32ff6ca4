// SPDX-License-Identifier: MIT
// A modal dialog from a numbered template in the program's resources, run by the system's
// dialog manager: the base of the program's two windows.
#pragma once

#include <windows.h>

class CDialog {
 public:
  CDialog(int templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Creates the window from the template, runs it until it ends and destroys it. Returns
  // the end code: IDOK, IDCANCEL, or -1 when the window could not be created.
  INT_PTR DoModal();

  HWND m_hWnd = nullptr;  // while the window exists

 protected:
  // After the controls exist, and after each group box has lent its caption as the name
  // of the controls inside it that are named by a label; TRUE gives the focus to the
  // first tab stop.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(m_hWnd, IDOK); }
  virtual void OnCancel() { EndDialog(m_hWnd, IDCANCEL); }
  // The class's message map: a result and true for a message it handles, false to leave
  // the message to the dialog manager.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* result);

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  int m_templateId;
  HWND m_parent;
};

// Gives `control` the name a screen reader reads for it: a hidden static text just before
// it in tab order, where the system's accessibility layer takes the names of edits, lists
// and the like from.
void NameControl(HWND control, const wchar_t* name);

// The program's name as its message boxes are captioned: the executable's file name
// without folder and extension.
const wchar_t* ApplicationName();
